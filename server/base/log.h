// One-line log output. Every line starts with a bracketed tag ("[startup] ...").
// Thread-safe: lines from different threads never interleave.
// Never pass a token, secret, cookie or the query of a live address.
#pragma once

#include <string_view>

namespace vorlaine {

// A tagged line on standard output, flushed at once.
void log_line(std::string_view tag, std::string_view text);

// A line on standard error (server start-up and failure lines, traces).
void log_error(std::string_view text);

// An untagged line on standard output (the HTTP access log).
void log_plain(std::string_view text);

}  // namespace vorlaine
