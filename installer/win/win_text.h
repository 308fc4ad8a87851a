// Wide strings and system error texts for the Windows side of the installer.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vorlaine::installer::win {

// UTF-8 to a wide string (invalid bytes as U+FFFD, a zero character ends it).
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for an error code, without the trailing line break.
std::string system_message(DWORD code);

// "<op> <path>: <the system's reason>".
std::string os_error(const char* op, const std::string& path, DWORD code);

}  // namespace vorlaine::installer::win
