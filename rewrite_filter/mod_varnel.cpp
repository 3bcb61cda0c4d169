// mod_varnel: the output filter "varnel", which rewrites response bodies line by line.
#include "content_coding.h"
#include "env_refs.h"
#include "line_assembly.h"
#include "line_end.h"
#include "regex_finder.h"
#include "rule_pass.h"

// httpd.h first: the other server headers rely on what it declares.
#include <httpd.h>

#include <ap_regex.h>
#include <apr_strings.h>
#include <http_config.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>
#include <http_request.h>
#include <util_filter.h>

#include "module_glue.h"

#include <cstring>
#include <new>
#include <utility>

extern "C" {
APLOG_USE_MODULE(varnel);
}

namespace {

using rewrite_filter::RULE_EXPAND_ENV;
using rewrite_filter::RULE_ICASE;
using rewrite_filter::RULE_MULTILINE;
using rewrite_filter::RULE_REGEX;

constexpr const char* FILTER_NAME = "varnel";
constexpr const char* VERSION_TOKEN = "Varnel/" QUENLO_PACKAGE_VERSION;
constexpr const char* GATE_VARIABLE = "Varnel";

// The filter passes its output on at least once per call, and again whenever this many bytes of
// lines have gathered, so one huge input brigade (a whole static file) never sits in memory at once.
constexpr apr_size_t PASS_BYTES = 256 * 1024;

// Pieces shorter than this are copied together into shared buffers before they are passed on: for
// the filters behind this one and the socket write, a bucket costs far more than copying its bytes.
// Longer pieces go on without a copy.
constexpr apr_size_t SMALL_PIECE = 4096;

// A To-pattern without "$" or "\" (nor "&", which some httpd releases expand) comes out of ap_pregsub
// unchanged (below its length limit, 64 KB), so such a replacement is inserted by reference instead
// of being expanded per match.
constexpr std::size_t PLAIN_REPLACEMENT_LIMIT = 8192;

// The longest line a response may hold when no VarnelMaxLineLength applies: far beyond any line of
// ordinary text, and small enough that a body without line ends cannot take a server's memory.
constexpr apr_size_t DEFAULT_MAX_LINE = 4 * 1024 * 1024;

static_assert(rewrite_filter::REGEX_GROUPS == AP_MAX_REG_MATCH, "one group table for both matchers");

struct RewriteRule {
    ap_regex_t* regex;  // flag R: httpd's compiled pattern
    const char* replacement;
    int flags;
    apr_size_t pattern_length;  // literal rules only
    const char* pattern;        // the From-pattern
    // Flag R: a copy of httpd's compiled pattern (with JIT code) that the filter searches with, or
    // null when httpd's regular-expression library is not the PCRE2 this module uses.
    pcre2_code* compiled;
};

struct RewriteConfig {
    int line_end;
    apr_array_header_t* rules;  // of RewriteRule
    int custom_char;
    apr_size_t max_line_length;  // 0: no VarnelMaxLineLength in this section
};

struct RewriteContext {
    apr_bucket_brigade* pending;
    apr_pool_t* scratch_pool;
    const apr_array_header_t* rules;
    // Reused for every pass of the response: a brigade made per call would add to the request pool
    // with every call of a long, streamed response.
    apr_bucket_brigade* lines;
    rewrite_filter::LineRewriter* rewriter;
    rewrite_filter::Finder** finders;  // one per rule, in rule order
    rewrite_filter::LineLimit line_limit;
    bool cut;  // the response was ended early: the rest of its body is dropped
    struct Expansion* expansion;
};

// What expand_replacement needs: where expansions go, and whether a failed one was reported.
struct Expansion {
    apr_pool_t* pool;
    request_rec* r;
    bool failure_logged;
};

void* create_rewrite_config(apr_pool_t* pool, char* /*directory*/) {
    auto* config = static_cast<RewriteConfig*>(apr_pcalloc(pool, sizeof(RewriteConfig)));
    config->rules = apr_array_make(pool, 8, sizeof(RewriteRule));
    return config;
}

void* merge_rewrite_config(apr_pool_t* pool, void* base_record, void* add_record) {
    const auto* base = static_cast<const RewriteConfig*>(base_record);
    const auto* add = static_cast<const RewriteConfig*>(add_record);
    auto* merged = static_cast<RewriteConfig*>(apr_pcalloc(pool, sizeof(RewriteConfig)));
    merged->line_end = add->line_end != 0 ? add->line_end : base->line_end;
    merged->custom_char = add->custom_char != 0 ? add->custom_char : base->custom_char;
    merged->rules = apr_array_append(pool, base->rules, add->rules);
    merged->max_line_length = add->max_line_length != 0 ? add->max_line_length : base->max_line_length;
    return merged;
}

const RewriteRule* rule_at(const apr_array_header_t* rules, int index) {
    return &reinterpret_cast<const RewriteRule*>(rules->elts)[index];
}

bool any_rule_has(const apr_array_header_t* rules, int flag) {
    for (int i = 0; i < rules->nelts; ++i) {
        if ((rule_at(rules, i)->flags & flag) != 0) {
            return true;
        }
    }
    return false;
}

void lower_ascii(char* text, char stop) {
    for (; *text != '\0'; ++text) {
        if (*text == stop) {
            *text = '\0';
            return;
        }
        if (*text >= 'A' && *text <= 'Z') {
            *text = static_cast<char>(*text - 'A' + 'a');
        }
    }
}

// With the variable Varnel set, only responses whose content type (lowered, without parameters)
// occurs in its value are rewritten. A response without a content type always is.
bool passes_gate(request_rec* r) {
    const char* wanted = apr_table_get(r->subprocess_env, GATE_VARIABLE);
    if (wanted == nullptr || r->content_type == nullptr) {
        return true;
    }
    char* value = apr_pstrdup(r->pool, wanted);
    char* type = apr_pstrdup(r->pool, r->content_type);
    lower_ascii(value, '\0');
    lower_ascii(type, ';');
    if (std::strstr(value, type) != nullptr) {
        return true;
    }
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                  QNLNO(02001) "content type %s is not among %s=\"%s\": response passed unchanged", type,
                  GATE_VARIABLE, wanted);
    return false;
}

// A body in any coding but identity (a .gz served with AddEncoding, a compressing backend) is not
// text the rules could be applied to: its bytes pass untouched. httpd's INFLATE filter in front of
// this one decodes such a body and removes the coding, so the rules then see the text.
bool passes_encoding(request_rec* r) {
    for (const char* coding : {apr_table_get(r->headers_out, "Content-Encoding"),
                               apr_table_get(r->err_headers_out, "Content-Encoding"), r->content_encoding}) {
        if (!rewrite_filter::is_identity_coding(coding)) {
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                          QNLNO(02002) "Content-Encoding %s: encoded body passed unchanged (decode it first, "
                                       "e.g. SetOutputFilter INFLATE;varnel;DEFLATE)",
                          coding);
            return false;
        }
    }
    return true;
}

const char* expand_env_refs(request_rec* r, const char* text) {
    return rewrite_filter::expand_env_refs(r->pool, text, r->subprocess_env);
}

// The rule list of one response: the configuration's own unless a rule expands ${NAME} references.
const apr_array_header_t* rules_for_response(request_rec* r, const apr_array_header_t* configured) {
    if (!any_rule_has(configured, RULE_EXPAND_ENV)) {
        return configured;
    }
    apr_array_header_t* rules = apr_array_make(r->pool, configured->nelts, sizeof(RewriteRule));
    for (int i = 0; i < configured->nelts; ++i) {
        auto* rule = static_cast<RewriteRule*>(apr_array_push(rules));
        *rule = *rule_at(configured, i);
        if ((rule->flags & RULE_EXPAND_ENV) != 0) {
            rule->replacement = expand_env_refs(r, rule->replacement);
        }
    }
    return rules;
}

// ap_pregsub into the Expansion's pool; a failure (an expansion of httpd's limit, 64 KB, or more)
// is reported once per response.
const char* expand_or_report(Expansion* expansion, const char* replacement, const char* subject,
                             ap_regmatch_t* matches) {
    const char* expanded = ap_pregsub(expansion->pool, replacement, subject, AP_MAX_REG_MATCH, matches);
    if (expanded == nullptr && !expansion->failure_logged) {
        expansion->failure_logged = true;
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, expansion->r,
                      QNLNO(02003) "To-pattern \"%s\" expands to 64 KB or more for a match in the response "
                                   "to %s: such matches are left as they were",
                      replacement, expansion->r->uri);
    }
    return expanded;
}

// Expands a To-pattern for a PcreFinder; the context is the response's Expansion.
bool expand_replacement(void* context, const char* replacement, const char* subject,
                        const rewrite_filter::RegexGroup* groups, const char** text, std::size_t* length) {
    ap_regmatch_t matches[AP_MAX_REG_MATCH];
    for (std::size_t i = 0; i < AP_MAX_REG_MATCH; ++i) {
        matches[i].rm_so = groups[i].start;
        matches[i].rm_eo = groups[i].end;
    }
    const char* expanded = expand_or_report(static_cast<Expansion*>(context), replacement, subject, matches);
    if (expanded == nullptr) {
        return false;
    }
    *text = expanded;
    *length = std::strlen(expanded);
    return true;
}

// A regular-expression rule searched through httpd's own matcher, for a server whose library is not
// the PCRE2 this module links. The subject is searched in place with its length (it ends at the
// piece's first NUL, as a NUL-terminated copy would), so a long line with many matches costs a
// time linear in its length rather than one string scan per match.
class HttpdRegexFinder final : public rewrite_filter::Finder {
public:
    HttpdRegexFinder(const RewriteRule& rule, Expansion* expansion)
        : rule_(rule), expansion_(expansion), replacement_length_(std::strlen(rule.replacement)),
          plain_(replacement_length_ < PLAIN_REPLACEMENT_LIMIT && std::strpbrk(rule.replacement, "$&\\") == nullptr) {}

    bool stops_at_nul() const override { return true; }

    bool find(const char* subject, std::size_t length, rewrite_filter::Match& match) override {
        ap_regmatch_t groups[AP_MAX_REG_MATCH];
        if (ap_regexec_len(rule_.regex, subject, length, AP_MAX_REG_MATCH, groups, 0) != 0) {
            return false;
        }
        match.start = static_cast<std::size_t>(groups[0].rm_so);
        match.length = static_cast<std::size_t>(groups[0].rm_eo - groups[0].rm_so);
        if (plain_) {
            match.text = rule_.replacement;
            match.text_length = replacement_length_;
            match.insert = rewrite_filter::Match::Insert::BY_REFERENCE;
            return true;
        }
        const char* expanded = expand_or_report(expansion_, rule_.replacement, subject, groups);
        if (expanded == nullptr) {
            match.insert = rewrite_filter::Match::Insert::NOTHING;
            return true;
        }
        // The expansion lives in the scratch pool, cleared after each pass: the output copies it.
        match.text = expanded;
        match.text_length = std::strlen(expanded);
        match.insert = rewrite_filter::Match::Insert::COPY;
        return true;
    }

private:
    const RewriteRule& rule_;
    Expansion* expansion_;
    std::size_t replacement_length_;
    bool plain_;
};

// Ties a C++ object made in a pool to that pool's lifetime.
template <typename T, typename... Args>
T* make_in_pool(apr_pool_t* pool, Args&&... args) {
    T* object = new (apr_palloc(pool, sizeof(T))) T(std::forward<Args>(args)...);
    apr_pool_cleanup_register(
        pool, object,
        [](void* data) -> apr_status_t {
            static_cast<T*>(data)->~T();
            return APR_SUCCESS;
        },
        apr_pool_cleanup_null);
    return object;
}

void make_finders(RewriteContext* ctx, apr_pool_t* pool) {
    const int count = ctx->rules->nelts;
    ctx->finders = static_cast<rewrite_filter::Finder**>(apr_pcalloc(pool, sizeof(rewrite_filter::Finder*) * (count + 1)));
    for (int i = 0; i < count; ++i) {
        const RewriteRule& rule = *rule_at(ctx->rules, i);
        if ((rule.flags & RULE_REGEX) != 0 && rule.compiled != nullptr) {
            ctx->finders[i] = make_in_pool<rewrite_filter::PcreFinder>(pool, rule.compiled, rule.pattern, rule.replacement,
                                                                       expand_replacement, ctx->expansion);
        } else if ((rule.flags & RULE_REGEX) != 0) {
            ctx->finders[i] = make_in_pool<HttpdRegexFinder>(pool, rule, ctx->expansion);
        } else {
            ctx->finders[i] = make_in_pool<rewrite_filter::LiteralFinder>(
                pool, rule.pattern, rule.pattern_length, (rule.flags & RULE_ICASE) != 0, rule.replacement,
                std::strlen(rule.replacement));
        }
    }
}

const char* line_end_name(int scheme) {
    switch (scheme) {
    case rewrite_filter::LINE_END_UNIX: return "unix";
    case rewrite_filter::LINE_END_MAC: return "mac";
    case rewrite_filter::LINE_END_DOS: return "dos";
    case rewrite_filter::LINE_END_CUSTOM: return "custom";
    case rewrite_filter::LINE_END_NONE: return "none";
    default: return "any";
    }
}

apr_size_t max_line_length(const RewriteConfig* config) {
    return config->max_line_length != 0 ? config->max_line_length : DEFAULT_MAX_LINE;
}

bool files_mapped(request_rec* r) {
    const auto* core = static_cast<const core_dir_config*>(ap_get_core_module_config(r->per_dir_config));
    return core->enable_mmap != ENABLE_MMAP_OFF;
}

RewriteContext* set_up_response(ap_filter_t* f, const RewriteConfig* config) {
    request_rec* r = f->r;
    auto* ctx = static_cast<RewriteContext*>(apr_pcalloc(r->pool, sizeof(RewriteContext)));
    ctx->pending = apr_brigade_create(r->pool, f->c->bucket_alloc);
    ctx->lines = apr_brigade_create(r->pool, f->c->bucket_alloc);
    ctx->scratch_pool = r->pool;
    apr_pool_t* scratch = nullptr;
    if (any_rule_has(config->rules, RULE_REGEX)) {
        const apr_status_t status = apr_pool_create_ex(&scratch, r->pool, nullptr, nullptr);
        if (status == APR_SUCCESS) {
            ctx->scratch_pool = scratch;
        } else {
            ap_log_rerror(APLOG_MARK, APLOG_WARNING, status, r,
                          QNLNO(02004) "cannot create a scratch pool: expansions of To-patterns for %s are "
                                       "kept until the response ends",
                          r->uri);
        }
    }
    ctx->expansion = static_cast<Expansion*>(apr_pcalloc(r->pool, sizeof(Expansion)));
    ctx->expansion->pool = ctx->scratch_pool;
    ctx->expansion->r = r;
    ctx->line_limit.max_length = max_line_length(config);
    ctx->rules = rules_for_response(r, config->rules);
    make_finders(ctx, r->pool);
    ctx->rewriter = make_in_pool<rewrite_filter::LineRewriter>(r->pool, ctx->lines, SMALL_PIECE);
    ctx->rewriter->set_rules(ctx->finders, static_cast<std::size_t>(ctx->rules->nelts),
                             {config->line_end, static_cast<unsigned char>(config->custom_char)});
    // Scripts' and as-is headers land in err_headers_out, which is sent as well: a length or
    // digest of the original body must not survive there either.
    for (apr_table_t* headers : {r->headers_out, r->err_headers_out}) {
        apr_table_unset(headers, "Content-Length");
        apr_table_unset(headers, "Content-MD5");
        apr_table_unset(headers, "Accept-Ranges");
    }
    if (APLOGrdebug(r)) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                      QNLNO(02005) "rewriting %s (content type %s); rules: %d, regular expressions among them: "
                                   "%d; line end %s; lines up to %" APR_SIZE_T_FMT " bytes; a file is read in %" APR_SIZE_T_FMT
                                   " KB portions, and after a longer line %s",
                      r->uri, r->content_type != nullptr ? r->content_type : "none", ctx->rules->nelts,
                      [&] {
                          int regex = 0;
                          for (int i = 0; i < ctx->rules->nelts; ++i) {
                              regex += (rule_at(ctx->rules, i)->flags & RULE_REGEX) != 0 ? 1 : 0;
                          }
                          return regex;
                      }(),
                      line_end_name(config->line_end), ctx->line_limit.max_length,
                      rewrite_filter::FILE_PORTION / 1024,
                      files_mapped(r) ? "mapped" : "read in 4 MB portions (EnableMMAP off)");
    }
    f->ctx = ctx;
    return ctx;
}

// Ends a response whose body cannot be rewritten in full: the lines rewritten so far go out, then
// an error bucket and the end of the stream. Before the response's head has gone out the client
// receives a 500 error instead; after it, a 502 bucket makes httpd leave out the chunked body's
// last chunk and close the connection, as for a backend that broke off, so that the client can
// tell a cut body from a whole one. The rest of the body is dropped.
apr_status_t cut_response(ap_filter_t* f, RewriteContext* ctx, apr_bucket_brigade* input) {
    request_rec* r = f->r;
    ctx->cut = true;
    apr_brigade_cleanup(input);
    apr_brigade_cleanup(ctx->pending);
    apr_status_t status = APR_SUCCESS;
    if (!APR_BRIGADE_EMPTY(ctx->lines)) {
        status = ap_pass_brigade(f->next, ctx->lines);
        apr_brigade_cleanup(ctx->lines);
        ctx->rewriter->reset_output();
    }
    if (status == APR_SUCCESS) {
        const int error = r->sent_bodyct != 0 ? HTTP_BAD_GATEWAY : HTTP_INTERNAL_SERVER_ERROR;
        APR_BRIGADE_INSERT_TAIL(ctx->lines, ap_bucket_error_create(error, nullptr, r->pool, f->c->bucket_alloc));
        APR_BRIGADE_INSERT_TAIL(ctx->lines, apr_bucket_eos_create(f->c->bucket_alloc));
        ap_pass_brigade(f->next, ctx->lines);
        apr_brigade_cleanup(ctx->lines);
    }
    return AP_FILTER_ERROR;
}

apr_status_t filter_lines(ap_filter_t* f, apr_bucket_brigade* input) {
    request_rec* r = f->r;
    const auto* config = static_cast<const RewriteConfig*>(ap_get_module_config(r->per_dir_config, &varnel_module));
    auto* ctx = static_cast<RewriteContext*>(f->ctx);
    if (ctx == nullptr) {
        if (!passes_gate(r) || !passes_encoding(r)) {
            ap_remove_output_filter(f);
            return ap_pass_brigade(f->next, input);
        }
        ctx = set_up_response(f, config);
    } else if (ctx->cut) {
        apr_brigade_cleanup(input);
        return AP_FILTER_ERROR;
    }
    rewrite_filter::read_files_in_portions(input);
    const auto long_line_files =
        files_mapped(r) ? rewrite_filter::LongLineFiles::MAP : rewrite_filter::LongLineFiles::READ_LARGE;
    const rewrite_filter::LineEnd line_end{config->line_end, static_cast<unsigned char>(config->custom_char)};
    apr_status_t status = APR_SUCCESS;
    do {
        const auto stop = rewrite_filter::assemble_lines(line_end, input, ctx->pending, *ctx->rewriter, PASS_BYTES,
                                                         long_line_files, &ctx->line_limit);
        if (stop == rewrite_filter::AssemblyStop::LINE_TOO_LONG) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                          QNLNO(02006) "a line of the response to %s is longer than VarnelMaxLineLength (%"
                                       APR_SIZE_T_FMT " bytes): response cut",
                          r->uri, ctx->line_limit.max_length);
            return cut_response(f, ctx, input);
        }
        if (stop == rewrite_filter::AssemblyStop::READ_FAILED) {
            ap_log_rerror(APLOG_MARK, APLOG_ERR, ctx->line_limit.read_status, r,
                          QNLNO(02007) "cannot read the body of the response to %s: response cut", r->uri);
            return cut_response(f, ctx, input);
        }
        if (stop == rewrite_filter::AssemblyStop::END_OF_STREAM) {
            f->ctx = nullptr;
        }
        status = ap_pass_brigade(f->next, ctx->lines);
        apr_brigade_cleanup(ctx->lines);
        ctx->rewriter->reset_output();
        // Expanded replacements have been copied into the output by now.
        if (ctx->scratch_pool != r->pool) {
            apr_pool_clear(ctx->scratch_pool);
        }
    } while (status == APR_SUCCESS && !APR_BRIGADE_EMPTY(input));
    rewrite_filter::hold_pending(ctx->pending, r->pool);
    return status;
}

apr_status_t rewrite_filter(ap_filter_t* f, apr_bucket_brigade* input) {
    try {
        return filter_lines(f, input);
    } catch (...) {
        // Only allocation can throw here; nothing may unwind into httpd.
        ap_log_rerror(APLOG_MARK, APLOG_ERR, APR_ENOMEM, f->r,
                      QNLNO(02008) "out of memory while rewriting the response to %s", f->r->uri);
        return APR_ENOMEM;
    }
}

const char* set_line_end(cmd_parms* /*cmd*/, void* record, const char* scheme, const char* character) {
    auto* config = static_cast<RewriteConfig*>(record);
    const int code = rewrite_filter::scheme_from_word(scheme);
    if (code == rewrite_filter::LINE_END_UNSET) {
        return "Unknown lineend scheme";
    }
    if (code == rewrite_filter::LINE_END_CUSTOM) {
        if (character == nullptr) {
            return "You must specify the custom lineend character.";
        }
        config->custom_char = static_cast<unsigned char>(character[0]);
    }
    config->line_end = code;
    return nullptr;
}

const char* set_max_line_length(cmd_parms* cmd, void* record, const char* value) {
    const auto limit = rewrite_filter::parse_line_limit(value);
    if (!limit) {
        return apr_psprintf(cmd->pool,
                            "VarnelMaxLineLength takes a number of bytes from 1 to 1073741824, optionally "
                            "followed by K, M or G (for example 4M), not '%s'",
                            value);
    }
    static_cast<RewriteConfig*>(record)->max_line_length = *limit;
    return nullptr;
}

// True when httpd's regular expressions are compiled by the very PCRE2 library this module uses, so
// that its compiled patterns can be searched here directly.
bool httpd_uses_our_pcre2(const char* ours) {
    const char* theirs = ap_pcre_version_string(AP_REG_PCRE_LOADED);
    return theirs != nullptr && std::strcmp(theirs, ours) == 0;
}

// A private copy of httpd's compiled pattern, freed with the configuration; null when only httpd's
// own matcher can search it, which is slower (and said so in the log).
pcre2_code* compiled_copy(cmd_parms* cmd, const ap_regex_t* regex, const char* pattern) {
    char ours[64] = {0};
    if (pcre2_config(PCRE2_CONFIG_VERSION, ours) <= 0 || !httpd_uses_our_pcre2(ours)) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, cmd->server,
                     QNLNO(02009) "VarnelRewriteRule \"%s\" (%s line %d): httpd's regular-expression library "
                                  "(PCRE %s) is not the PCRE2 %s this module uses, so its slower matcher serves",
                     pattern, cmd->directive->filename, cmd->directive->line_num,
                     ap_pcre_version_string(AP_REG_PCRE_LOADED), ours);
        return nullptr;
    }
    pcre2_code* copy = rewrite_filter::copy_for_matching(static_cast<const pcre2_code*>(regex->re_pcre));
    if (copy == nullptr) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, cmd->server,
                     QNLNO(02010) "VarnelRewriteRule \"%s\" (%s line %d): cannot copy the compiled pattern, so "
                                  "httpd's slower matcher serves",
                     pattern, cmd->directive->filename, cmd->directive->line_num);
        return nullptr;
    }
    apr_pool_cleanup_register(
        cmd->pool, copy,
        [](void* data) -> apr_status_t {
            pcre2_code_free(static_cast<pcre2_code*>(data));
            return APR_SUCCESS;
        },
        apr_pool_cleanup_null);
    std::size_t jit_size = 0;
    if (pcre2_pattern_info(copy, PCRE2_INFO_JITSIZE, &jit_size) != 0 || jit_size == 0) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, cmd->server,
                     QNLNO(02011) "VarnelRewriteRule \"%s\" (%s line %d): PCRE2 made no JIT code for it (no JIT "
                                  "support, or no executable memory), so its slower interpreter serves",
                     pattern, cmd->directive->filename, cmd->directive->line_num);
    }
    return copy;
}

const char* add_rewrite_rule(cmd_parms* cmd, void* record, const char* from, const char* to, const char* flag_text) {
    auto* config = static_cast<RewriteConfig*>(record);
    RewriteRule rule{};
    rule.replacement = to;
    rule.pattern = from;
    rule.flags = rewrite_filter::parse_rule_flags(flag_text);
    if ((rule.flags & RULE_REGEX) != 0) {
        const int options = ((rule.flags & RULE_ICASE) != 0 ? AP_REG_ICASE : 0) |
                            ((rule.flags & RULE_MULTILINE) != 0 ? AP_REG_NEWLINE : 0);
        rule.regex = ap_pregcomp(cmd->pool, from, options);
        if (rule.regex == nullptr) {
            return apr_psprintf(cmd->pool, "VarnelRewriteRule: cannot compile the regular expression '%s'", from);
        }
        rule.compiled = compiled_copy(cmd, rule.regex, from);
    } else {
        rule.pattern_length = std::strlen(from);
        if (rule.pattern_length == 0) {
            return "VarnelRewriteRule: the From-pattern of a literal rule must not be empty";
        }
    }
    *static_cast<RewriteRule*>(apr_array_push(config->rules)) = rule;
    return nullptr;
}

int add_version_token(apr_pool_t* pconf, apr_pool_t* /*plog*/, apr_pool_t* /*ptemp*/, server_rec* /*s*/) {
    ap_add_version_component(pconf, VERSION_TOKEN);
    return DECLINED;
}

void register_rewrite_hooks(apr_pool_t* /*pool*/) {
    ap_register_output_filter_protocol(FILTER_NAME, rewrite_filter, nullptr, AP_FTYPE_RESOURCE,
                                       AP_FILTER_PROTO_CHANGE | AP_FILTER_PROTO_CHANGE_LENGTH);
    ap_hook_post_config(add_version_token, nullptr, nullptr, APR_HOOK_MIDDLE);
}

const command_rec rewrite_commands[] = {
    AP_INIT_TAKE12("VarnelLineEnd", quenlo_glue::as_command(set_line_end), nullptr, OR_ALL,
                   "Use line ending: UNIX|MAC|DOS|ANY|NONE|CUSTOM [char]"),
    AP_INIT_TAKE23("VarnelRewriteRule", quenlo_glue::as_command(add_rewrite_rule), nullptr, OR_ALL,
                   "Line-oriented text rewrite rule: From-pattern, To-pattern [, Flags]"),
    AP_INIT_TAKE1("VarnelMaxLineLength", quenlo_glue::as_command(set_max_line_length), nullptr, OR_ALL,
                  "Longest line a response may hold, in bytes (K, M or G for multiples); a longer line cuts "
                  "the response"),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace

// The namespace keeps the record's own log-index constant apart from the one declared at the top.
namespace module_record {
extern "C" {
QUENLO_MODULE_EXPORT AP_DECLARE_MODULE(varnel) = {
    STANDARD20_MODULE_STUFF,
    create_rewrite_config,
    merge_rewrite_config,
    nullptr,
    nullptr,
    rewrite_commands,
    register_rewrite_hooks,
    AP_MODULE_FLAG_NONE,
};
}
}  // namespace module_record
