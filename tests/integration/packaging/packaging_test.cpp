// The installed tree, the Debian packages and an out-of-tree plug-in, checked the way their users
// meet them: cmake --install into a staging prefix and a DESTDIR tree, the a2enmod-style files
// included by a real httpd, the example plug-in built from the installed tree with its pkg-config
// file and served to a draft-76 client by a real httpd, and (when asked for, see DebianPackages)
// the packages of debian/ read back with dpkg-deb and checked with lintian.
#include "httpd_fixture.h"
#include "socket_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::Httpd;
using testsupport::HttpdOptions;
using namespace std::chrono_literals;

// The package name that MODS_AVAILABLE and DOCS are built from. With it, MODS_AVAILABLE is
// share/quenlo-httpd-addons/mods-available.
const std::string PACKAGE = "quenlo-httpd-addons";
const std::string MODS_AVAILABLE = "share/" + PACKAGE + "/mods-available";
const std::string DOCS = "share/doc/" + PACKAGE;

using Outcome = testsupport::CommandResult;
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs a program (looked up in PATH) with this process's environment and `extra` on top of it.
Outcome run(const std::vector<std::string>& argv, const Environment& extra = {}) {
    // An inherited variable is copied only if extra does not name it. An entry of extra therefore
    // replaces the inherited value rather than sitting beside it: with DESTDIR both inherited and
    // in extra, only the value from extra is passed.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The name is the text before the first '='. An entry without '=' gets npos from find, so
        // substr takes the whole entry as its name.
        const std::string name = text.substr(0, text.find('='));
        if (std::none_of(extra.begin(), extra.end(), [&](const auto& item) { return item.first == name; })) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    return testsupport::run_capture(argv, env);
}

// Builds a shell-like transcript for failure messages: "$ cmake --build dir", then "(exit N)" and
// the captured output.
std::string describe(const std::vector<std::string>& argv, const Outcome& outcome) {
    std::string text = "$";
    for (const auto& arg : argv) {
        text += " " + arg;
    }
    return text + "\n(exit " + std::to_string(outcome.exit_status) + ")\n" + outcome.output;
}

// httpd's module folder as a path below the prefix: /usr/lib/apache2/modules -> lib/apache2/modules.
std::string module_dir() {
    // HTTPD_LIBEXECDIR is fixed at build time. Only a leading "/usr/" is cut off; any other folder
    // comes back unchanged.
    const std::string full = HTTPD_LIBEXECDIR;
    return full.rfind("/usr/", 0) == 0 ? full.substr(5) : full;
}

// The WebSocket plug-ins' own folder below the prefix: they are not httpd modules.
const std::string PLUGIN_DIR = "lib/quenlo/plugins";

// A module or plug-in counts as built when its file exists where testsupport::our_module looks.
// The expectations below therefore follow what this build made.
bool built(const std::string& name) { return fs::exists(testsupport::our_module(name)); }
// The plug-in header in the source tree decides whether the installed header, the pkg-config file
// and the tests that use them are expected.
bool have_plugin_header() { return fs::exists(PROJECT_SOURCE "/websocket/include/quenlo/quenlo_plugin.h"); }

// The httpd modules with their a2enmod names, and the WebSocket plug-ins installed beside them.
struct HttpdModule {
    std::string file;  // mod_quenlo
    std::string name;  // quenlo: quenlo.load, quenlo.conf, quenlo_module
};
const std::vector<HttpdModule> HTTPD_MODULES = {
    {"mod_quenlo", "quenlo"}, {"mod_varnel", "varnel"}, {"mod_tessik", "tessik"}};
// The plug-ins belong only in PLUGIN_DIR. expected_install requires that none of them appears in
// httpd's module folder.
const std::vector<std::string> PLUGINS = {"mod_pellix", "mod_brisel", "mod_channels"};

// True when at least one httpd module was built. Without one, no .load or .conf file is expected,
// so the tests that read mods-available skip.
bool any_module_built() {
    for (const auto& module : HTTPD_MODULES) {
        if (built(module.file)) {
            return true;
        }
    }
    return false;
}

// One file an install must hold (path below the prefix) when `present`, and must not otherwise.
struct Expected {
    std::string path;
    bool present;
    // Checked only for present files: such a file must have the others-execute bit set.
    bool executable = false;
};

std::vector<Expected> expected_install() {
    std::vector<Expected> files = {
        {"bin/Tavrin", true, true},
        {"share/man/man1/Tavrin.1.gz", true},
        {DOCS + "/directives.md", true},
        {DOCS + "/plugin-guide.md", true},
        {DOCS + "/examples/shout_plugin/shout.c", true},
        {DOCS + "/examples/shout_plugin/CMakeLists.txt", true},
        {DOCS + "/examples/quenlo-plugins.conf", true},
        {"include/quenlo_plugin.h", have_plugin_header()},
        {"share/pkgconfig/quenlo-plugin.pc", have_plugin_header()},
    };
    for (const auto& module : HTTPD_MODULES) {
        const bool present = built(module.file);
        files.push_back({module_dir() + "/" + module.file + ".so", present});
        files.push_back({MODS_AVAILABLE + "/" + module.name + ".load", present});
        files.push_back({MODS_AVAILABLE + "/" + module.name + ".conf", present});
    }
    for (const auto& plugin : PLUGINS) {
        files.push_back({PLUGIN_DIR + "/" + plugin + ".so", built(plugin)});
        // A plug-in .so in httpd's module folder is always unexpected, whether or not the plug-in
        // was built.
        files.push_back({module_dir() + "/" + plugin + ".so", false});
    }
    return files;
}

std::vector<std::string> files_below(const std::string& root) {
    std::vector<std::string> files;
    // Walks the tree recursively and returns everything that is not a folder, as paths relative to
    // root: stage_ + "/bin/Tavrin" gives "bin/Tavrin".
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files.push_back(fs::relative(entry.path(), root).string());
        }
    }
    return files;
}

// Uncomments the sample lines of a .conf file. A commented-out configuration line has no blank
// after its '#' ("#<Location ...>") or lines up below such a line ("#    SetHandler ..."); a
// remark has one blank ("# Echo: ...") and stays a comment.
std::string uncomment_samples(const std::string& text) {
    // $1 keeps the indent and $2 the text after the '#'. "  #<Location /x>" becomes "  <Location
    // /x>" and "#    SetHandler x" becomes "    SetHandler x". "# Echo: ..." matches neither
    // branch, and a lone "#" has nothing after it, so both stay comments.
    static const std::regex sample(R"(^(\s*)#(\S.*|\s{4}.*)$)");
    std::istringstream in(text);
    std::string out;
    // Every line gets a '\n', so a text without a final newline gains one.
    for (std::string line; std::getline(in, line);) {
        out += std::regex_replace(line, sample, "$1$2") + "\n";
    }
    return out;
}

// Draft 76's own example handshake: its two keys, eight key bytes and the answer they give.
constexpr const char* KEY1 = "18x 6]8vM;54 *(5:  {   U1]8  z [  8";
constexpr const char* KEY2 = "1_ tx7X d  <  nw  334J702) 7]o}` 0";
constexpr const char* KEY3 = "Tm[K T2u";
constexpr const char* ANSWER = "fQJ,fN/4F4!~K~MH";

// A draft-76 text frame is a 0x00 byte, the payload and a 0xFF byte, two bytes more than the
// payload: text_frame("hello") is 7 bytes. The first byte is built with std::string(1, '\0')
// because a "\0" literal would convert to an empty string.
std::string text_frame(const std::string& payload) { return std::string(1, '\0') + payload + "\xFF"; }
// The length of 2 is given explicitly. Built from the literal alone, the string would stop at the
// 0x00 byte and hold only 0xFF.
const std::string CLOSING_FRAME("\xFF\x00", 2);

// One staging install and one DESTDIR install of the build tree, shared by the tests below.
class Installed : public ::testing::Test {
protected:
    // Both installs run once for the whole suite. Their results are kept here rather than
    // asserted, so that SetUp can report a failed install in every test.
    static void SetUpTestSuite() {
        stage_ = testsupport::make_temp_dir("packaging-stage");
        stage_argv_ = {CMAKE_BIN, "--install", PROJECT_BUILD, "--prefix", stage_};
        stage_outcome_ = run(stage_argv_);
        destdir_ = testsupport::make_temp_dir("packaging-destdir");
        // The DESTDIR install uses the prefix /usr, and cmake writes it below DESTDIR. destdir_ +
        // "/usr" then has the stage tree's layout, while paths written into the installed files
        // name /usr.
        destdir_argv_ = {CMAKE_BIN, "--install", PROJECT_BUILD, "--prefix", "/usr"};
        destdir_outcome_ = run(destdir_argv_, {{"DESTDIR", destdir_}});
    }

    static void TearDownTestSuite() {
        // When KEEP_HTTPD_ROOT is set to anything, both trees are left behind for inspection.
        if (std::getenv("KEEP_HTTPD_ROOT") == nullptr) {
            testsupport::remove_tree(stage_);
            testsupport::remove_tree(destdir_);
        }
    }

    void SetUp() override {
        // A failed ASSERT in SetUp ends the test before its body runs, so no test checks a tree
        // whose install failed.
        ASSERT_EQ(stage_outcome_.exit_status, 0) << describe(stage_argv_, stage_outcome_);
        ASSERT_EQ(destdir_outcome_.exit_status, 0) << describe(destdir_argv_, destdir_outcome_);
    }

    // A tree below its prefix and how pkg-config is pointed at it. A relocatable .pc file works
    // in both trees as it stands; one with the plain prefix /usr (QUENLO_RELOCATABLE_PKGCONFIG
    // off, as debian/rules builds) is relocated into the DESTDIR tree by pkg-config's sysroot.
    struct PkgConfigView {
        std::string tree;
        Environment env;
    };
    // RELOCATABLE_PKGCONFIG is fixed at build time. With it, both trees are checked using only
    // PKG_CONFIG_PATH. Without it, only the DESTDIR tree can be checked, and the sysroot puts
    // destdir_ in front of the /usr paths.
    static std::vector<PkgConfigView> pkg_config_views() {
        if (RELOCATABLE_PKGCONFIG) {
            return {{stage_, {{"PKG_CONFIG_PATH", stage_ + "/share/pkgconfig"}}},
                    {destdir_ + "/usr", {{"PKG_CONFIG_PATH", destdir_ + "/usr/share/pkgconfig"}}}};
        }
        return {{destdir_ + "/usr",
                 {{"PKG_CONFIG_PATH", destdir_ + "/usr/share/pkgconfig"}, {"PKG_CONFIG_SYSROOT_DIR", destdir_}}}};
    }

    // The example plug-in, built once from its installed copy with the installed pkg-config file.
    static const Outcome& example_build() {
        // As a function-local static, the build runs at most once per process, on the first call.
        // Later callers get the same result, whether it failed or not.
        static const Outcome outcome = [] {
            const std::string build = stage_ + "/example-build";
            // front() is the stage tree when the .pc file is relocatable, and otherwise the
            // DESTDIR tree with its sysroot.
            const Environment env = pkg_config_views().front().env;
            std::vector<std::string> configure = {CMAKE_BIN, "-S", stage_ + "/" + DOCS + "/examples/shout_plugin",
                                                  "-B", build, "-DCMAKE_C_COMPILER=" C_COMPILER};
            Outcome result = run(configure, env);
            // A failed configure returns at once with its transcript as the output; the build step
            // is not tried.
            if (result.exit_status != 0) {
                result.output = describe(configure, result);
                return result;
            }
            const std::vector<std::string> compile = {CMAKE_BIN, "--build", build};
            result = run(compile, env);
            result.output = describe(compile, result);
            return result;
        }();
        return outcome;
    }
    // The path where the example's build is expected to leave its plug-in. It exists only after
    // example_build() has succeeded.
    static std::string example_plugin() { return stage_ + "/example-build/shout.so"; }

    // These are shared by every test of the suite and set only in SetUpTestSuite.
    static inline std::string stage_;
    static inline std::string destdir_;
    static inline std::vector<std::string> stage_argv_;
    static inline std::vector<std::string> destdir_argv_;
    static inline Outcome stage_outcome_;
    static inline Outcome destdir_outcome_;
};

// The allow list holds only the files expected to be present.
TEST_F(Installed, EveryFileLandsWhereItsUsersLookAndNothingElseIsInstalled) {
    const std::vector<Expected> expected = expected_install();
    std::set<std::string> allowed;
    for (const auto& file : expected) {
        if (file.present) {
            allowed.insert(file.path);
        }
    }
    // A --prefix tree, and a DESTDIR tree for the prefix /usr: the same layout below the prefix.
    for (const std::string& tree : {stage_, destdir_ + "/usr"}) {
        SCOPED_TRACE(tree);
        for (const auto& file : expected) {
            // Each expected path is checked both ways: a file that must be absent fails the test
            // if it exists.
            const fs::path path = fs::path(tree) / file.path;
            EXPECT_EQ(fs::exists(path), file.present) << file.path;
            if (file.present && file.executable) {
                EXPECT_NE(fs::status(path).permissions() & fs::perms::others_exec, fs::perms::none) << file.path;
            }
        }
        // Every file of the tree must be on the allow list, with two exceptions. Documentation is
        // checked only for the listed files. example-build/ is created inside the stage tree by
        // example_build() when an earlier test has already built the example.
        for (const auto& file : files_below(tree)) {
            if (file.rfind(DOCS + "/", 0) != 0 && file.rfind("example-build/", 0) != 0) {
                EXPECT_TRUE(allowed.count(file)) << "unexpected file installed: " << file;
            }
        }
    }
    // Only the .deb writes below /etc; a plain install never touches the live configuration.
    EXPECT_FALSE(fs::exists(destdir_ + "/etc"));
}

TEST_F(Installed, InstalledTavrinRunsOnItsOwn) {
    const Outcome usage = run({stage_ + "/bin/Tavrin"});
    // Run with no arguments, the installed binary must exit with status 255 and start its output
    // with its banner.
    EXPECT_EQ(usage.exit_status, 255) << usage.output;
    EXPECT_EQ(usage.output.rfind("----- Tavrin V1.0 -----\n", 0), 0u) << usage.output;
}

TEST_F(Installed, ManPageRendersWithoutWarnings) {
    const std::string page = stage_ + "/share/man/man1/Tavrin.1.gz";
    // The page is decompressed and rendered through a shell pipe. -ww turns on all warnings, -z
    // throws away the rendered text, and 2>&1 sends the warnings into the output, which must stay
    // empty.
    const Outcome text = run({"sh", "-c", "gzip -dc '" + page + "' | groff -man -Tutf8 -ww -z 2>&1"});
    EXPECT_EQ(text.exit_status, 0) << text.output;
    EXPECT_EQ(text.output, "") << "groff warnings";
}

TEST_F(Installed, PkgConfigFileLeadsIntoTheTreeItWasInstalledWith) {
    if (!have_plugin_header()) {
        GTEST_SKIP() << "no plug-in header in this tree";
    }
    // Each view gets its own environment, so pkg-config reads the .pc file of that tree.
    for (const auto& [tree, env] : pkg_config_views()) {
        SCOPED_TRACE(tree);
        const Outcome include_dir = run({"pkg-config", "--variable=includedir", "quenlo-plugin"}, env);
        ASSERT_EQ(include_dir.exit_status, 0) << include_dir.output;
        // Only the first line of the output is the value. fs::equivalent compares the folders
        // themselves, so another spelling of the same folder still matches, and the folder must
        // exist.
        EXPECT_TRUE(fs::equivalent(include_dir.output.substr(0, include_dir.output.find('\n')),
                                   tree + "/include"))
            << include_dir.output;
        const Outcome cflags = run({"pkg-config", "--cflags", "quenlo-plugin"}, env);
        // The compile flags must point at the same include folder that the variable named.
        EXPECT_NE(cflags.output.find("-I" + include_dir.output.substr(0, include_dir.output.find('\n'))),
                  std::string::npos)
            << cflags.output;
        const Outcome plugin_dir = run({"pkg-config", "--variable=plugindir", "quenlo-plugin"}, env);
        ASSERT_EQ(plugin_dir.exit_status, 0) << plugin_dir.output;
        // The plug-in folder from the .pc file must be the tree's PLUGIN_DIR.
        EXPECT_TRUE(fs::equivalent(plugin_dir.output.substr(0, plugin_dir.output.find('\n')),
                                   tree + "/" + PLUGIN_DIR))
            << plugin_dir.output;
    }
}

TEST_F(Installed, LoadFilesNameTheModulesOfTheirOwnTree) {
    if (!any_module_built()) {
        GTEST_SKIP() << "no httpd module in this tree";
    }
    // Group 1 is the module identifier and group 2 the .so path. Trailing blanks are allowed;
    // anything else after the path stops the line from matching.
    const std::regex load_line(R"(^LoadModule\s+(\S+)\s+(\S+)\s*$)");
    // The staged copy names the staged module; the DESTDIR copy names the module's final place.
    const std::vector<std::pair<std::string, std::string>> trees = {
        {stage_, stage_}, {destdir_ + "/usr", "/usr"}};
    for (const auto& module : HTTPD_MODULES) {
        if (!built(module.file)) {
            continue;
        }
        // Each pair is the tree to read and the prefix that its .load files must name.
        for (const auto& [tree, prefix] : trees) {
            SCOPED_TRACE(tree + " " + module.name);
            std::istringstream load(testsupport::read_file(tree + "/" + MODS_AVAILABLE + "/" + module.name + ".load"));
            std::vector<std::string> kept;
            for (std::string line; std::getline(load, line);) {
                kept.push_back(line);
            }
            int found = 0;
            for (const auto& line : kept) {
                std::smatch match;
                if (std::regex_match(line, match, load_line)) {
                    ++found;
                    EXPECT_EQ(match[1].str(), module.name + "_module");
                    // With module_dir() giving lib/apache2/modules, the quenlo .load file in the
                    // DESTDIR tree must name /usr/lib/apache2/modules/mod_quenlo.so.
                    EXPECT_EQ(match[2].str(), prefix + "/" + module_dir() + "/" + module.file + ".so");
                }
            }
            EXPECT_EQ(found, 1);
        }
    }
}

TEST_F(Installed, EnabledLikeA2enmodTheModulesPassHttpdConfigTest) {
    if (!any_module_built()) {
        GTEST_SKIP() << "no httpd module in this tree";
    }
    // a2enmod links mods-available/NAME.{load,conf} into mods-enabled, which Debian's
    // apache2.conf includes, the .load files first.
    const std::string enabled = testsupport::make_temp_dir("packaging-mods-enabled");
    // Each file of mods-available is linked under its own name into the temporary folder, as
    // a2enmod does.
    for (const auto& file : files_below(stage_ + "/" + MODS_AVAILABLE)) {
        fs::create_symlink(stage_ + "/" + MODS_AVAILABLE + "/" + file, enabled + "/" + file);
    }
    HttpdOptions options;
    // The .load files are included before the .conf files, so every module is loaded before any of
    // its directives is parsed.
    options.config = "IncludeOptional " + enabled + "/*.load\nIncludeOptional " + enabled + "/*.conf\n";
    // Each module must really be loaded, not just skipped over by an <IfModule>.
    for (const auto& module : HTTPD_MODULES) {
        if (built(module.file)) {
            // The Error directive stops the configuration check with its message. A .load file
            // that did not load its module therefore fails here, and does not just disable that
            // module's <IfModule> blocks.
            options.config += "<IfModule !" + module.name + "_module>\n  Error \"" + module.name +
                              ".load did not load " + module.name + "_module\"\n</IfModule>\n";
        }
    }
    const auto check = Httpd::check_config(options);
    EXPECT_EQ(check.exit_status, 0) << check.output;
    // EXPECT failures do not end the test, so the folder is removed after a failed check as well.
    testsupport::remove_tree(enabled);
}

TEST_F(Installed, CommentedSamplesAreValidConfigurationOnceUncommented) {
    if (!any_module_built()) {
        GTEST_SKIP() << "no httpd module in this tree";
    }
    HttpdOptions options;
    // These stock modules are loaded for the check in addition to the .load files added below.
    options.stock_modules = {"alias", "env", "authz_host"};
    for (const auto& module : HTTPD_MODULES) {
        if (!built(module.file)) {
            continue;
        }
        const std::string available = stage_ + "/" + MODS_AVAILABLE + "/" + module.name;
        const std::string conf = testsupport::read_file(available + ".conf");
        const std::string samples = uncomment_samples(conf);
        // If uncommenting changed nothing, the file has no sample line, and the check below would
        // prove nothing about it.
        EXPECT_NE(samples, conf) << module.name << ".conf has no commented sample";
        // Each module's .load text comes before its samples, so the module's directives are known
        // by the time the samples are parsed.
        options.config += testsupport::read_file(available + ".load") + samples;
    }
    const auto check = Httpd::check_config(options);
    EXPECT_EQ(check.exit_status, 0) << check.output;
}

TEST_F(Installed, ExamplePluginBuildsFromTheInstalledTreeWithPkgConfig) {
    if (!have_plugin_header()) {
        GTEST_SKIP() << "no plug-in header in this tree";
    }
    const Outcome& build = example_build();
    ASSERT_EQ(build.exit_status, 0) << build.output;
    // nm -D --defined-only lists the dynamic symbols the plug-in defines. " T shout_init" means it
    // exports shout_init from its code, and that is the name a WebSocketHandler line names.
    const Outcome symbols = run({"nm", "-D", "--defined-only", example_plugin()});
    ASSERT_EQ(symbols.exit_status, 0) << symbols.output;
    EXPECT_NE(symbols.output.find(" T shout_init\n"), std::string::npos) << symbols.output;
}

// How a connection to the example plug-in ends: by the client's closing frame, or by the
// plug-in's close_connection when the client says "bye".
struct Ending {
    const char* name;
    std::string last_frame;
};

TEST_F(Installed, ExamplePluginServesADraft76ClientThroughTheInstalledModule) {
    if (!have_plugin_header() || !built("mod_quenlo")) {
        GTEST_SKIP() << "mod_quenlo is not built in this tree";
    }
    const Outcome& build = example_build();
    ASSERT_EQ(build.exit_status, 0) << build.output;

    HttpdOptions options;
    // The installed .load file loads the module, and /shout is handed to the example plug-in
    // through its init function.
    options.config = testsupport::read_file(stage_ + "/" + MODS_AVAILABLE + "/quenlo.load") +
                     "<Location /shout>\n"
                     "  SetHandler websocket-handler\n"
                     "  WebSocketHandler " + example_plugin() + " shout_init\n"
                     "</Location>\n";
    Httpd httpd(options);
    const std::string port = std::to_string(httpd.port());

    // Each ending gets a new connection, so its numbering starts again at 1.
    for (const Ending& ending : {Ending{"client closes", CLOSING_FRAME}, Ending{"plug-in closes", text_frame("bye")}}) {
        SCOPED_TRACE(ending.name);
        testsupport::RawClient client(httpd.port());
        // The draft-76 handshake puts the first two keys in headers. The third key, eight bytes
        // long, follows the blank line without any Content-Length.
        client.send(std::string("GET /shout HTTP/1.1\r\n") + "Host: 127.0.0.1:" + port + "\r\n" +
                    "Upgrade: WebSocket\r\nConnection: Upgrade\r\nOrigin: http://127.0.0.1\r\n" +
                    "Sec-WebSocket-Protocol: chat shout\r\n" + "Sec-WebSocket-Key1: " + KEY1 + "\r\n" +
                    "Sec-WebSocket-Key2: " + KEY2 + "\r\n\r\n" + KEY3);
        const std::string head = client.read_until("\r\n\r\n");
        ASSERT_EQ(head.rfind("HTTP/1.1 101 WebSocket Protocol Handshake\r\n", 0), 0u) << head;
        for (const std::string& header : std::vector<std::string>{
                 "Upgrade: WebSocket", "Connection: Upgrade", "Sec-WebSocket-Origin: http://127.0.0.1",
              "Sec-WebSocket-Location: ws://127.0.0.1:" + port + "/shout",
              // The plug-in prefers "shout" to the first name offered, and adds a header.
                 "Sec-WebSocket-Protocol: shout", "X-Shout-Plugin: 1"}) {
            // Each header is searched for with "\r\n" on both sides, so it must be a whole header
            // line and not part of a longer one.
            EXPECT_NE(head.find("\r\n" + header + "\r\n"), std::string::npos) << header << "\n" << head;
        }
        // The 16-byte answer follows the head directly and must equal the draft's example answer
        // for these keys.
        EXPECT_EQ(client.read_exact(16), ANSWER);

        // Numbered per connection: each connection has its own state from on_open.
        client.send(text_frame("hello"));
        // The plug-in answers in upper case with a running number. "1: HELLO" is 8 bytes, 10 with
        // the frame's two marker bytes; "2: ONCE MORE" is 12 bytes, so 14.
        EXPECT_EQ(client.read_exact(10), text_frame("1: HELLO"));
        client.send(text_frame("Once more"));
        EXPECT_EQ(client.read_exact(14), text_frame("2: ONCE MORE"));

        // Both endings must get a closing frame back from the server.
        client.send(ending.last_frame);
        EXPECT_EQ(client.read_exact(2), CLOSING_FRAME);
        std::string extra;
        // After its closing frame, the server must close the connection within 10 seconds.
        // Anything it sends meanwhile lands in extra and goes into the failure message.
        EXPECT_TRUE(client.closes_within(10s, &extra)) << "then the server closes; got instead: " << extra;
    }
    // The server is stopped first, so the error log is complete before it is read.
    httpd.stop();
    EXPECT_TRUE(httpd.error_lines().empty()) << httpd.error_log();
}

TEST_F(Installed, SamplesNameThePlugInsAndDocumentationOfTheirOwnTree) {
    if (!built("mod_quenlo")) {
        GTEST_SKIP() << "mod_quenlo is not built in this tree";
    }
    // Captures the absolute plug-in path of a WebSocketHandler line, which must be followed by an
    // init name.
    static const std::regex handler(R"(WebSocketHandler[ \t]+(/\S+)[ \t]+\S+)");
    // The greedy \S+ backs up to the last '/' of the word:
    // "/usr/share/doc/quenlo-httpd-addons/directives.md" captures
    // "/usr/share/doc/quenlo-httpd-addons/".
    static const std::regex reference(R"((/\S*/share/doc/\S+/))");
    // The staged copies name the staged tree; the DESTDIR copies name the places below /usr.
    const std::vector<std::pair<std::string, std::string>> trees = {{stage_, stage_}, {destdir_ + "/usr", "/usr"}};
    for (const auto& [tree, prefix] : trees) {
        SCOPED_TRACE(tree);
        const std::string conf = testsupport::read_file(tree + "/" + MODS_AVAILABLE + "/quenlo.conf");
        int samples = 0;
        // The loop counts the sample lines as it checks each plug-in path.
        for (std::sregex_iterator it(conf.begin(), conf.end(), handler), end; it != end; ++it, ++samples) {
            const std::string path = (*it)[1].str();
            ASSERT_EQ(path.rfind(prefix + "/" + PLUGIN_DIR + "/", 0), 0u) << path;
            // The path is mapped back into the tree by cutting off the prefix. In the DESTDIR
            // tree, /usr/lib/quenlo/plugins/mod_pellix.so becomes destdir_ +
            // "/usr/lib/quenlo/plugins/mod_pellix.so". In the stage tree the prefix equals the
            // tree, so the path stays as it is.
            EXPECT_TRUE(fs::exists(tree + path.substr(prefix.size()))) << path;
        }
        EXPECT_EQ(samples, 3);  // the echo, the counter and the channels
        for (const auto& module : HTTPD_MODULES) {
            const std::string text = testsupport::read_file(tree + "/" + MODS_AVAILABLE + "/" + module.name + ".conf");
            std::smatch match;
            // The first documentation reference in each module's .conf must be exactly prefix +
            // "/share/doc/quenlo-httpd-addons/".
            ASSERT_TRUE(std::regex_search(text, match, reference)) << module.name << ".conf names no documentation";
            EXPECT_EQ(match[1].str(), prefix + "/" + DOCS + "/") << module.name;
        }
    }
}

// debian/ splits the DESTDIR install of this build into packages; dh_missing fails the package
// build on an installed file that no package takes. This catches such drift without the minutes a
// package build takes: every entry of debian/*.install exists in the install, every installed file
// is taken or listed in debian/not-installed, and the files dh_apache2, dh_installdocs and
// dh_installexamples take from the source exist.
TEST_F(Installed, DebianPackagesTakeEveryInstalledFile) {
    const std::string debian = PROJECT_SOURCE "/debian";
    if (!fs::exists(debian + "/control")) {
        GTEST_SKIP() << "no debian/ in this tree";
    }
    std::vector<std::string> taken;      // paths below the DESTDIR tree; a trailing '/' takes a folder
    std::vector<std::string> ignored;    // debian/not-installed: paths, "folder/*" for a folder
    std::vector<std::string> from_source;
    // Only *.install, *.apache2, *.docs, *.examples and not-installed are read; every other file
    // in debian/ is skipped.
    for (const auto& entry : fs::directory_iterator(debian)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".install" && ext != ".apache2" && ext != ".docs" && ext != ".examples" &&
            entry.path().filename() != "not-installed") {
            continue;
        }
        std::istringstream lines(testsupport::read_file(entry.path().string()));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string word; words >> word;) {
                fields.push_back(word);
            }
            // Blank lines, and lines whose first word starts with '#', are skipped.
            if (fields.empty() || fields[0][0] == '#') {
                continue;
            }
            if (ext == ".install") {
                // Only the first field of a .install line is checked. Any further field is not
                // looked at.
                taken.push_back(fields[0]);
            } else if (ext == ".apache2") {
                // A .apache2 line must have exactly two fields. The second is the source file it
                // registers, such as conf/quenlo.load.
                ASSERT_EQ(fields.size(), 2u) << line;
                from_source.push_back(fields[1]);
            } else if (ext == ".docs" || ext == ".examples") {
                from_source.push_back(fields[0]);
            } else {
                ignored.push_back(fields[0].substr(0, fields[0].size() - (fields[0].back() == '*' ? 1 : 0)));
            }
        }
    }
    for (const auto& path : taken) {
        // .install paths are relative to the DESTDIR tree, like usr/lib/..., which is why a '/' is
        // added between them.
        EXPECT_TRUE(fs::exists(destdir_ + "/" + path)) << "debian/*.install names " << path << ", not installed";
    }
    for (const auto& path : from_source) {
        EXPECT_TRUE(fs::exists(PROJECT_SOURCE "/" + path)) << "debian/ names " << path << ", not in the source";
    }
    // files_below gives paths relative to destdir_ with no leading '/', the same form as the
    // debian/ entries, so they compare as plain strings.
    for (const auto& file : files_below(destdir_)) {
        const auto covers = [&](const std::string& entry) {
            // An entry covers a file it equals, or, when the entry ends in '/', any file below it:
            // "usr/share/doc/" covers "usr/share/doc/x/y".
            return entry == file || (entry.back() == '/' && file.rfind(entry, 0) == 0);
        };
        EXPECT_TRUE(std::any_of(taken.begin(), taken.end(), covers) || std::any_of(ignored.begin(), ignored.end(), covers))
            << file << " is installed but in no package and not in debian/not-installed";
    }
    for (const auto& module : HTTPD_MODULES) {
        // Each module needs both conf/NAME.load and conf/NAME.conf among the source files, for
        // example conf/quenlo.load for quenlo.
        for (const std::string suffix : {".load", ".conf"}) {
            const std::string conf = "conf/" + module.name + suffix;
            EXPECT_NE(std::find(from_source.begin(), from_source.end(), conf), from_source.end())
                << conf << " is registered by no debian/*.apache2";
        }
    }
}

// The binary packages of debian/, as scripts/deb-build makes them. Building them takes minutes, so
// these tests run only when asked: QUENLO_DEBS=<folder> checks the .deb files found there, and
// QUENLO_DEB_BUILD=1 builds them first (without the build's own test run) into a temporary folder.
struct PackageSpec {
    std::string name;
    std::string section;
    bool arch_all;
    std::vector<std::string> files;  // every file but those below /usr/share/doc/<name>/
};
// These are absolute, with a leading '/', the same form in which files() reports package paths.
const std::string MODULES_DIR = "/usr/lib/apache2/modules/";
const std::string PLUGINS_DIR = "/usr/lib/quenlo/plugins/";
const std::string MODS_AVAILABLE_DIR = "/etc/apache2/mods-available/";
const std::vector<PackageSpec> PACKAGES = {
    {"libapache2-mod-quenlo", "httpd", false,
     {MODULES_DIR + "mod_quenlo.so", MODS_AVAILABLE_DIR + "quenlo.load", MODS_AVAILABLE_DIR + "quenlo.conf"}},
    {"libapache2-mod-varnel", "httpd", false,
     {MODULES_DIR + "mod_varnel.so", MODS_AVAILABLE_DIR + "varnel.load", MODS_AVAILABLE_DIR + "varnel.conf"}},
    {"libapache2-mod-tessik", "httpd", false,
     {MODULES_DIR + "mod_tessik.so", MODS_AVAILABLE_DIR + "tessik.load", MODS_AVAILABLE_DIR + "tessik.conf"}},
    {"quenlo-plugins", "httpd", false,
     {PLUGINS_DIR + "mod_brisel.so", PLUGINS_DIR + "mod_pellix.so", PLUGINS_DIR + "mod_channels.so"}},
    {"libquenlo-plugin-dev", "libdevel", true, {"/usr/include/quenlo_plugin.h", "/usr/share/pkgconfig/quenlo-plugin.pc"}},
    {"tavrin", "net", false, {"/usr/bin/Tavrin", "/usr/share/man/man1/Tavrin.1.gz"}},
};
// Each of these examples must be in exactly one package. They sit below a package's own doc
// folder, which PackageSpec::files leaves out.
const std::vector<std::string> PACKAGE_DOCS = {
    "/usr/share/doc/quenlo-plugins/examples/quenlo-plugins.conf",
    "/usr/share/doc/libquenlo-plugin-dev/examples/shout_plugin/shout.c",
    "/usr/share/doc/libquenlo-plugin-dev/examples/shout_plugin/CMakeLists.txt",
};

class DebianPackages : public ::testing::Test {
protected:
    // QUENLO_DEBS takes precedence over QUENLO_DEB_BUILD. With neither set, folder_ stays empty
    // and every test skips in SetUp. A failed package build returns early with debs_ empty, and
    // SetUp then reports the build's output.
    static void SetUpTestSuite() {
        const char* given = std::getenv("QUENLO_DEBS");
        const char* build = std::getenv("QUENLO_DEB_BUILD");
        work_ = testsupport::make_temp_dir("packaging-debs");
        if (given != nullptr && *given != '\0') {
            folder_ = given;
        } else if (build != nullptr && std::string(build) == "1") {
            folder_ = work_ + "/debs";
            argv_ = {PROJECT_SOURCE "/scripts/deb-build", folder_};
            // DEB_BUILD_OPTIONS=nocheck leaves out the package build's own test run.
            outcome_ = run(argv_, {{"DEB_BUILD_OPTIONS", "nocheck"}});
            if (outcome_.exit_status != 0) {
                return;
            }
        } else {
            return;
        }
        for (const auto& package : PACKAGES) {
            for (const auto& entry : fs::directory_iterator(folder_)) {
                // A file belongs to a package when its name starts with the package name and '_'
                // and ends in .deb. The '_' stops a package whose name begins another's from
                // taking that package's file. If several files match, the last one met in the
                // unordered folder listing wins.
                if (entry.path().filename().string().rfind(package.name + "_", 0) == 0 &&
                    entry.path().extension() == ".deb") {
                    debs_[package.name] = entry.path().string();
                }
            }
            if (debs_.count(package.name) != 0) {
                const std::string tree = work_ + "/" + package.name;
                // Each package's data goes into work_/NAME and its control files into
                // work_/NAME/DEBIAN. Exit statuses are not checked, so a failure here shows up
                // later as a missing file.
                run({"dpkg-deb", "-x", debs_[package.name], tree});
                run({"dpkg-deb", "-e", debs_[package.name], tree + "/DEBIAN"});
            }
        }
    }
    static void TearDownTestSuite() {
        if (std::getenv("KEEP_HTTPD_ROOT") == nullptr) {
            testsupport::remove_tree(work_);
        }
    }
    void SetUp() override {
        if (folder_.empty()) {
            GTEST_SKIP() << "Debian packages not asked for: set QUENLO_DEBS=<folder of .deb files> or QUENLO_DEB_BUILD=1";
        }
        // Only a build run by this suite has a status to check; .deb files given in a folder have
        // none.
        if (!argv_.empty()) {
            ASSERT_EQ(outcome_.exit_status, 0) << describe(argv_, outcome_);
        }
        for (const auto& package : PACKAGES) {
            // Every package in PACKAGES must have been found. The map holds each name at most
            // once.
            ASSERT_EQ(debs_.count(package.name), 1u) << package.name << " is not in " << folder_;
        }
    }

    static std::string field(const std::string& package, const std::string& name) {
        const Outcome value = run({"dpkg-deb", "-f", debs_.at(package), name});
        // Trailing newlines are cut off. On empty output, find_last_not_of returns npos and npos +
        // 1 wraps to 0, so the result is empty.
        return value.output.substr(0, value.output.find_last_not_of('\n') + 1);
    }
    // Path -> "mode owner/group" of every file of a package's data archive.
    static std::map<std::string, std::string> files(const std::string& package) {
        std::map<std::string, std::string> entries;
        std::istringstream listing(run({"dpkg-deb", "-c", debs_.at(package)}).output);
        // A listing line holds mode, owner/group, size, date, time and ./path; the leading '.' is
        // left out of the capture. A line with anything after the path does not match.
        static const std::regex entry(R"(^(\S+)\s+(\S+)\s+\d+\s+\S+\s+\S+\s+\.(/\S*)$)");
        for (std::string line; std::getline(listing, line);) {
            std::smatch match;
            // Folders, whose mode starts with 'd', are left out.
            if (std::regex_match(line, match, entry) && match[1].str()[0] != 'd') {
                entries[match[3].str()] = match[1].str() + " " + match[2].str();
            }
        }
        return entries;
    }
    // A package's unpacked tree (its control files in DEBIAN/).
    static std::string tree(const std::string& package) { return work_ + "/" + package; }

    static inline std::string work_;
    static inline std::string folder_;
    static inline std::map<std::string, std::string> debs_;
    static inline std::vector<std::string> argv_;
    static inline Outcome outcome_;
};

TEST_F(DebianPackages, EachPackageHoldsItsFilesInDebianPlacesAndNothingElse) {
    // The output keeps its trailing newline, so "\n" is added to the trimmed field before
    // comparing: for an amd64 host, both sides are "amd64\n".
    const std::string architecture = run({"dpkg", "--print-architecture"}).output;
    std::set<std::string> seen;
    for (const auto& package : PACKAGES) {
        SCOPED_TRACE(package.name);
        EXPECT_EQ(field(package.name, "Package"), package.name);
        EXPECT_EQ(field(package.name, "Section"), package.section);
        EXPECT_EQ(field(package.name, "Architecture") + "\n", package.arch_all ? "all\n" : architecture);
        const auto entries = files(package.name);
        for (const auto& path : package.files) {
            const auto found = entries.find(path);
            ASSERT_NE(found, entries.end()) << path << " missing";
            // Only files in /usr/bin must be executable, and every listed file must be owned by
            // root.
            const bool executable = path.rfind("/usr/bin/", 0) == 0;
            EXPECT_EQ(found->second, executable ? "-rwxr-xr-x root/root" : "-rw-r--r-- root/root") << path;
        }
        const std::string own_docs = "/usr/share/doc/" + package.name + "/";
        EXPECT_EQ(entries.count(own_docs + "copyright"), 1u);
        EXPECT_EQ(entries.count(own_docs + "changelog.gz"), 1u);
        for (const auto& [path, mode] : entries) {
            const bool listed = std::find(package.files.begin(), package.files.end(), path) != package.files.end();
            // Any other file is allowed only below the package's own doc folder.
            EXPECT_TRUE(listed || path.rfind(own_docs, 0) == 0) << "unexpected file " << path;
            // seen spans all packages, so a path found a second time means two packages share it.
            EXPECT_TRUE(seen.insert(path).second) << path << " is in two packages";
        }
    }
    // Checked after the loop, once seen holds the files of every package.
    for (const auto& path : PACKAGE_DOCS) {
        EXPECT_EQ(seen.count(path), 1u) << path;
    }
}

TEST_F(DebianPackages, ModulePackagesNeedTheModuleApiAndEnableTheirModule) {
    // apache2-bin declares the API it offers as a virtual package, e.g. apache2-api-20120211.
    const Outcome provides = run({"dpkg-query", "-W", "-f=${Provides}", "apache2-bin"});
    std::smatch api;
    // The first apache2-api-<number> in the Provides field of the installed apache2-bin is the API
    // that each module package must depend on.
    ASSERT_TRUE(std::regex_search(provides.output, api, std::regex(R"(apache2-api-\d+)"))) << provides.output;
    for (const auto& module : HTTPD_MODULES) {
        const std::string package = "libapache2-mod-" + module.name;
        SCOPED_TRACE(package);
        const std::string depends = field(package, "Depends");
        EXPECT_NE(depends.find(api.str()), std::string::npos) << depends;
        // From dpkg-shlibdeps: the modules link APR.
        EXPECT_NE(depends.find("libapr1"), std::string::npos) << depends;
        // dh_apache2's scripts: enabled on install, disabled on removal, forgotten on purge.
        const std::string postinst = testsupport::read_file(tree(package) + "/DEBIAN/postinst");
        // The space after the name keeps one module from matching a loop that only names another
        // whose name it begins.
        EXPECT_NE(postinst.find("for conf in " + module.name + " "), std::string::npos) << postinst;
        EXPECT_NE(postinst.find("apache2_invoke enmod"), std::string::npos) << postinst;
        EXPECT_NE(testsupport::read_file(tree(package) + "/DEBIAN/prerm").find("apache2_invoke dismod"),
                  std::string::npos);
        EXPECT_NE(testsupport::read_file(tree(package) + "/DEBIAN/postrm").find("apache2_invoke dismod"),
                  std::string::npos);
    }
    // The plug-ins check the interface version of the module that loads them: the same build.
    EXPECT_NE(field("quenlo-plugins", "Depends")
                  .find("libapache2-mod-quenlo (= " + field("libapache2-mod-quenlo", "Version") + ")"),
              std::string::npos)
        << field("quenlo-plugins", "Depends");
}

TEST_F(DebianPackages, ConfigurationIsConffilesThatNameThePackagedFiles) {
    static const std::regex handler(R"(WebSocketHandler[ \t]+(/\S+)[ \t]+\S+)");
    const auto plugins = files("quenlo-plugins");
    for (const auto& module : HTTPD_MODULES) {
        const std::string package = "libapache2-mod-" + module.name;
        SCOPED_TRACE(package);
        std::set<std::string> listed;
        // Each non-empty line of the package's conffiles control file is one path.
        std::istringstream lines(testsupport::read_file(tree(package) + "/DEBIAN/conffiles"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                listed.insert(line);
            }
        }
        const std::set<std::string> under_etc = {MODS_AVAILABLE_DIR + module.name + ".load",
                                                 MODS_AVAILABLE_DIR + module.name + ".conf"};
        // Set equality: both files below /etc must be listed, and nothing else may be.
        EXPECT_EQ(listed, under_etc) << "the files below /etc are conffiles, and only those";
        const std::string load = testsupport::read_file(tree(package) + MODS_AVAILABLE_DIR + module.name + ".load");
        const std::string so = MODULES_DIR + "mod_" + module.name + ".so";
        // The .load file must hold the LoadModule line for the packaged .so between newlines, and
        // that .so must be in the package.
        EXPECT_NE(load.find("\nLoadModule " + module.name + "_module " + so + "\n"), std::string::npos) << load;
        EXPECT_EQ(files(package).count(so), 1u);
    }
    // Every plug-in path in the module's samples and in the plug-ins' example is a packaged plug-in.
    for (const std::string& conf : {tree("libapache2-mod-quenlo") + MODS_AVAILABLE_DIR + "quenlo.conf",
                                    tree("quenlo-plugins") + "/usr/share/doc/quenlo-plugins/examples/quenlo-plugins.conf"}) {
        const std::string text = testsupport::read_file(conf);
        int samples = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), handler), end; it != end; ++it, ++samples) {
            EXPECT_EQ(plugins.count((*it)[1].str()), 1u) << conf << ": " << (*it)[1].str();
        }
        // Each of the two files must hold exactly two WebSocketHandler samples.
        EXPECT_EQ(samples, 2) << conf;
    }
}

TEST_F(DebianPackages, PackagedModulesAndPlugInsServeFromTheStockHttpd) {
    // The packages' .load files and the plug-ins' example, with paths into the unpacked trees.
    const auto relocate = [](std::string text, const std::string& from, const std::string& to) {
        // Every occurrence of from is replaced with to. The search resumes after the inserted
        // text, because to contains from as its tail: with from "/usr/lib/apache2/modules/", a
        // search from the start of the inserted text would find it again and never end.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        return text;
    };
    HttpdOptions options;
    // Each module package's .load text is rewritten to load its .so from the unpacked tree.
    for (const auto& module : HTTPD_MODULES) {
        const std::string package = "libapache2-mod-" + module.name;
        options.config += relocate(testsupport::read_file(tree(package) + MODS_AVAILABLE_DIR + module.name + ".load"),
                                   MODULES_DIR, tree(package) + MODULES_DIR);
    }
    options.config += relocate(
        testsupport::read_file(tree("quenlo-plugins") + "/usr/share/doc/quenlo-plugins/examples/quenlo-plugins.conf"),
        PLUGINS_DIR, tree("quenlo-plugins") + PLUGINS_DIR);
    // The constructor throws on a refused configuration, so a bad relocated configuration fails
    // the test here.
    Httpd httpd(options);
    testsupport::RawClient client(httpd.port());
    // The request goes to /ws/echo, which the example configuration is expected to serve with an
    // echoing plug-in; no subprotocol is offered.
    client.send("GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(httpd.port()) +
                "\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nOrigin: http://127.0.0.1\r\n"
                "Sec-WebSocket-Key1: " + KEY1 + "\r\nSec-WebSocket-Key2: " + KEY2 + "\r\n\r\n" + KEY3);
    const std::string head = client.read_until("\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 101 WebSocket Protocol Handshake\r\n", 0), 0u) << head;
    EXPECT_EQ(client.read_exact(16), ANSWER);
    client.send(text_frame("from the package"));
    // The echo returns the frame unchanged: 16 payload bytes plus the two marker bytes make 18.
    EXPECT_EQ(client.read_exact(18), text_frame("from the package"));
    client.send(CLOSING_FRAME);
    EXPECT_EQ(client.read_exact(2), CLOSING_FRAME);
    // The server is stopped first, so the error log is complete before it is read.
    httpd.stop();
    EXPECT_TRUE(httpd.error_lines().empty()) << httpd.error_log();
}

TEST_F(DebianPackages, ExamplePluginBuildsAgainstTheDevPackage) {
    // The unpacked package stands in for /usr through pkg-config's sysroot.
    const std::string dev = tree("libquenlo-plugin-dev");
    const Environment env = {{"PKG_CONFIG_PATH", dev + "/usr/share/pkgconfig"}, {"PKG_CONFIG_SYSROOT_DIR", dev}};
    const std::string pc = testsupport::read_file(dev + "/usr/share/pkgconfig/quenlo-plugin.pc");
    // The packaged .pc file keeps the plain prefix /usr, and the sysroot set above makes it lead
    // into the unpacked tree.
    EXPECT_NE(pc.find("prefix=/usr\n"), std::string::npos) << pc;
    EXPECT_NE(pc.find("plugindir=${prefix}/lib/quenlo/plugins\n"), std::string::npos) << pc;
    // The build goes into work_, so the suite's teardown removes it unless KEEP_HTTPD_ROOT is set.
    const std::string build = work_ + "/shout-build";
    const std::vector<std::string> configure = {CMAKE_BIN, "-S", dev + "/usr/share/doc/libquenlo-plugin-dev/examples/shout_plugin",
                                                "-B", build, "-DCMAKE_C_COMPILER=" C_COMPILER};
    const Outcome configured = run(configure, env);
    ASSERT_EQ(configured.exit_status, 0) << describe(configure, configured);
    const std::vector<std::string> compile = {CMAKE_BIN, "--build", build};
    const Outcome compiled = run(compile, env);
    ASSERT_EQ(compiled.exit_status, 0) << describe(compile, compiled);
    const Outcome symbols = run({"nm", "-D", "--defined-only", build + "/shout.so"});
    EXPECT_NE(symbols.output.find(" T shout_init\n"), std::string::npos) << symbols.output;
}

TEST_F(DebianPackages, LintianFindsNoErrorOrWarning) {
    // command -v is a shell builtin, hence the sh -c. A nonzero status means lintian is not on
    // PATH.
    if (run({"sh", "-c", "command -v lintian"}).exit_status != 0) {
        GTEST_SKIP() << "lintian is not installed";
    }
    // --fail-on error,warning makes warnings fail the run as well, and a display limit of 0 shows
    // every instance of each tag.
    std::vector<std::string> argv = {"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0"};
    // All packages are checked in a single lintian run.
    for (const auto& [name, deb] : debs_) {
        argv.push_back(deb);
    }
    const Outcome lintian = run(argv);
    EXPECT_EQ(lintian.exit_status, 0) << describe(argv, lintian);
}

}  // namespace
