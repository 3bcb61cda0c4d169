// permessage-deflate negotiation: a strict reader of the extension list, then the choice of the first
// offer the server can honour and the answer that tells the client what was agreed.
#include "permessage_deflate.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace quenlo {

namespace {

constexpr std::string_view EXTENSION = "permessage-deflate";
constexpr int LARGEST_WINDOW = 15;
// zlib inflates windows of 8 bits, but zlib versions that could not compress with 8 silently used 9,
// and such a peer announces 8 while referring 512 bytes back: the inflater always allows 9.
constexpr int SMALLEST_INFLATE_WINDOW = 9;

struct Parameter {
    std::string name;
    std::optional<std::string> value;  // unquoted
};

struct Extension {
    std::string name;
    std::vector<Parameter> parameters;
};

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Reads the header's grammar: a comma list of `token *( ";" token [ "=" ( token / quoted-string ) ] )`
// with optional spaces around the separators. Empty list elements are skipped, as HTTP lists allow,
// but at least one extension must be named. A quoted value must unquote to a token.
class ListReader {
public:
    explicit ListReader(std::string_view text) : text_(text) {}

    std::optional<std::vector<Extension>> read() {
        std::vector<Extension> extensions;
        for (;;) {
            skip_spaces();
            if (at_end()) {
                break;
            }
            if (peek() == ',') {
                ++at_;  // an empty element
                continue;
            }
            Extension extension;
            if (!read_token(extension.name) || !read_parameters(extension.parameters)) {
                return std::nullopt;
            }
            extensions.push_back(std::move(extension));
            skip_spaces();
            if (at_end()) {
                break;
            }
            if (peek() != ',') {
                return std::nullopt;
            }
            ++at_;
        }
        if (extensions.empty()) {
            return std::nullopt;
        }
        return extensions;
    }

private:
    bool at_end() const { return at_ >= text_.size(); }
    char peek() const { return text_[at_]; }
    void skip_spaces() {
        while (!at_end() && is_space(peek())) {
            ++at_;
        }
    }

    bool read_token(std::string& out) {
        const std::size_t start = at_;
        while (!at_end() && is_tchar(peek())) {
            ++at_;
        }
        out.assign(text_.substr(start, at_ - start));
        return !out.empty();
    }

    bool read_quoted(std::string& out) {
        ++at_;  // the opening quote
        while (!at_end()) {
            char c = peek();
            ++at_;
            if (c == '"') {
                return !out.empty() && std::all_of(out.begin(), out.end(), is_tchar);
            }
            if (c == '\\') {
                if (at_end()) {
                    return false;
                }
                c = peek();
                ++at_;
            }
            out += c;
        }
        return false;  // unterminated
    }

    bool read_parameters(std::vector<Parameter>& parameters) {
        for (;;) {
            skip_spaces();
            if (at_end() || peek() != ';') {
                return true;
            }
            ++at_;
            skip_spaces();
            Parameter parameter;
            if (!read_token(parameter.name)) {
                return false;
            }
            skip_spaces();
            if (!at_end() && peek() == '=') {
                ++at_;
                skip_spaces();
                std::string value;
                if (at_end()) {
                    return false;
                }
                if (peek() == '"' ? !read_quoted(value) : !read_token(value)) {
                    return false;
                }
                parameter.value = std::move(value);
            }
            parameters.push_back(std::move(parameter));
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// A window size as the extension writes it: a decimal 8-15 with no leading zero or sign.
std::optional<int> window_bits(const std::string& value) {
    if (value.size() == 1 && value[0] >= '8' && value[0] <= '9') {
        return value[0] - '0';
    }
    if (value.size() == 2 && value[0] == '1' && value[1] >= '0' && value[1] <= '5') {
        return 10 + (value[1] - '0');
    }
    return std::nullopt;
}

// One permessage-deflate offer: the agreement and answer, or nothing when the server declines it.
std::optional<DeflateNegotiation> consider(const Extension& offer, const CompressionOptions& options) {
    bool server_no_takeover = false;
    bool client_no_takeover = false;
    std::optional<int> server_bits;
    bool client_bits_offered = false;
    std::optional<int> client_bits;
    std::vector<std::string_view> seen;
    for (const Parameter& parameter : offer.parameters) {
        if (std::find(seen.begin(), seen.end(), parameter.name) != seen.end()) {
            return std::nullopt;
        }
        seen.push_back(parameter.name);
        if (parameter.name == "server_no_context_takeover" || parameter.name == "client_no_context_takeover") {
            if (parameter.value) {
                return std::nullopt;
            }
            (parameter.name[0] == 's' ? server_no_takeover : client_no_takeover) = true;
        } else if (parameter.name == "server_max_window_bits") {
            if (!parameter.value || !(server_bits = window_bits(*parameter.value))) {
                return std::nullopt;
            }
        } else if (parameter.name == "client_max_window_bits") {
            client_bits_offered = true;
            if (parameter.value && !(client_bits = window_bits(*parameter.value))) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (server_bits == 8) {
        return std::nullopt;  // zlib cannot compress within a 256-byte window
    }

    DeflateNegotiation result;
    result.outcome = DeflateNegotiation::Outcome::ACCEPTED;
    DeflateAgreement& agreed = result.agreement;
    std::string& answer = result.answer;
    answer = EXTENSION;

    agreed.server_context_takeover = !server_no_takeover && options.server_context_takeover;
    if (!agreed.server_context_takeover) {
        answer += "; server_no_context_takeover";
    }
    agreed.client_context_takeover = !client_no_takeover && options.client_context_takeover;
    if (!agreed.client_context_takeover) {
        answer += "; client_no_context_takeover";
    }

    agreed.server_window_bits = std::min(server_bits.value_or(LARGEST_WINDOW), options.server_window_bits);
    if (server_bits || agreed.server_window_bits < LARGEST_WINDOW) {
        answer += "; server_max_window_bits=" + std::to_string(agreed.server_window_bits);
    }

    // The client's window can only be limited when it offered to honour a limit; without the
    // parameter it may use any window, and the answer must not name one.
    const int client_limit = client_bits.value_or(LARGEST_WINDOW);
    int client_window = client_limit;
    if (client_bits_offered && options.client_window_bits < client_limit) {
        client_window = options.client_window_bits;
        answer += "; client_max_window_bits=" + std::to_string(client_window);
    }
    agreed.client_window_bits = std::max(client_window, SMALLEST_INFLATE_WINDOW);
    return result;
}

}  // namespace

DeflateNegotiation negotiate_permessage_deflate(std::string_view offers, const CompressionOptions& options) {
    DeflateNegotiation declined;
    const std::optional<std::vector<Extension>> extensions = ListReader(offers).read();
    if (!extensions) {
        declined.outcome = DeflateNegotiation::Outcome::MALFORMED;
        return declined;
    }
    for (const Extension& extension : *extensions) {
        if (extension.name != EXTENSION) {
            continue;
        }
        if (std::optional<DeflateNegotiation> accepted = consider(extension, options)) {
            return *accepted;
        }
    }
    return declined;
}

}  // namespace quenlo
