// Whether a Content-Encoding value leaves the body as it is.
#pragma once

namespace rewrite_filter {

// True when every coding the value lists (comma-separated, spaces and tabs around them ignored) is
// "identity", compared without regard to ASCII case; an empty value or a list of empty entries is
// identity too. Any other coding (gzip, br, a name this module does not know) makes the body bytes
// something other than the text the rules are written for.
bool is_identity_coding(const char* value);

}  // namespace rewrite_filter
