// Text conversions at the installer's edges. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlaine::installer {

// `bytes` read as UTF-8, each byte that does not belong to a valid sequence
// replaced by U+FFFD (how a child program's captured output is shown).
std::string valid_utf8(std::string_view bytes);

// UTF-8 to UTF-16 for a Windows call, invalid bytes as U+FFFD. Text that
// holds a zero character cannot be passed as a zero-terminated string and
// gives nothing; the caller then passes a null pointer.
std::optional<std::u16string> utf16_for_call(std::string_view text);

// UTF-16 (unpaired surrogates as U+FFFD) to UTF-8.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace vorlaine::installer
