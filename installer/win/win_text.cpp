/*
 * Converts between the UTF-8 strings of the installer and the UTF-16 wide strings of Win32, and
 * turns Windows error codes into message text.
 */
#include "win_text.h"

#include "text.h"

namespace vorlaine::installer::win {

std::wstring wide(std::string_view text) {
  // Text after a zero byte is dropped, and a conversion that utf16_for_call rejects becomes empty.
  std::string_view upto_zero = text.substr(0, text.find('\0'));
  auto u16 = utf16_for_call(upto_zero).value_or(std::u16string());
  return std::wstring(u16.begin(), u16.end());
}

std::string narrow(std::wstring_view text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  // A code with no system text, for example 1234, gives "Windows error 1234".
  if (text.empty()) return "Windows error " + std::to_string(code);
  return narrow(text);
}

std::string os_error(const char* op, const std::string& path, DWORD code) {
  return std::string(op) + " " + path + ": " + system_message(code);
}

}  // namespace vorlaine::installer::win
