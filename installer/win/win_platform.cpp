/*
 * Implements the installer's Platform on Windows with Win32 calls: message boxes through a
 * MessageBoxW found at run time, environment lookups, folder clearing that spares a top-level
 * "data" entry, file creation handed to native_files(), the embedded payload resource, and child
 * processes. Child programs are resolved by find_program against absolute PATH folders only. They
 * are then started by create_process with an explicit application path, so Windows does no search
 * of its own. run_and_wait collects the child's combined output through an anonymous pipe before
 * it reads the exit code, while start launches a program and forgets it. Paths cross the API as
 * UTF-8 and are widened with wide().
 */
#include "win/win_platform.h"

#include "command_line.h"
#include "paths.h"
#include "text.h"
#include "win/win_text.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

namespace vorlaine::installer::win {

namespace {

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// MessageBoxW, looked up in user32.dll on first use; null when it is not there.
MessageBoxWFn message_box_function() {
  // Initialised once, on the first call, as a function-local static; the library is never freed
  // here, so the address stays valid for the process.
  static MessageBoxWFn fn = [] {
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    if (!user32) return MessageBoxWFn(nullptr);
    // The FARPROC passes through a plain function pointer type on its way to the real signature.
    auto address = reinterpret_cast<void (*)()>(GetProcAddress(user32, "MessageBoxW"));
    return reinterpret_cast<MessageBoxWFn>(address);
  }();
  return fn;
}

// True for a drive-root form such as "C:\x" or "C:/x" and for a doubled-separator prefix such as
// "\\server\share"; "C:x" and "\x" count as relative.
bool is_absolute(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

// A missing path and a folder both give false; any other existing entry counts.
bool is_plain_file(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Keeps empty pieces: "a;;b" gives "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Strips only one pair of surrounding double quotes; a lone quote is kept.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Case-insensitive, as Windows names are.
bool same_name(const wchar_t* a, const wchar_t* b) { return _wcsicmp(a, b) == 0; }

// Removes a file or a whole folder; read-only files too. A folder that is a
// link is removed as a link, never followed.
Error remove_tree(const std::string& path) {
  std::wstring w = wide(path);
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return os_error("remove", path, GetLastError());
  // Real folders are emptied depth-first and then removed; a reparse-point folder skips this
  // branch and is removed itself below.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return os_error("open", path, GetLastError());
    // Holds the first child failure; the search stops there and the handle is closed before the
    // error is returned, so the folder and later entries stay.
    Error first;
    do {
      if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
      if (Error e = remove_tree(join_path({path, narrow(found.cFileName)}, '\\'))) {
        first = e;
        break;
      }
    } while (FindNextFileW(h, &found));
    FindClose(h);
    if (first) return first;
    if (!RemoveDirectoryW(w.c_str())) return os_error("remove", path, GetLastError());
    return std::nullopt;
  }
  // The read-only bit would make the delete fail, so it is cleared first; a failure to clear shows
  // up as the delete's error.
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
  if (!ok) return os_error("remove", path, GetLastError());
  return std::nullopt;
}

// Owns one Win32 handle; null and INVALID_HANDLE_VALUE both mean none, so results of CreateFileW
// and CreatePipe can be stored without checking.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // For APIs that fill in a handle; a handle held before is overwritten, not closed.
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// Starts the program with the default creation flags (a console program gets
// a console window of its own) and the installer's environment. With
// `output_pipe`, standard output and error both go to it and input comes from NUL.
Error create_process(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                     HANDLE output_pipe, PROCESS_INFORMATION& pi) {
  // Resolved here so CreateProcessW gets a full application path and never searches the current
  // folder.
  std::string path;
  if (Error e = find_program(program, path)) return e;
  std::wstring line = wide(command_line(path, args));
  std::wstring application = wide(path);
  std::wstring directory = wide(folder);

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // Closed when the function returns; the child keeps its own inherited copy.
  Handle null_input;
  if (output_pipe) {
    // Inheritable so that the child receives this NUL handle as its standard input.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *null_input.out() = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_input.get();
    si.hStdOutput = output_pipe;
    si.hStdError = output_pipe;
  }
  // Handle inheritance is switched on only with a pipe, so a plain start passes no handles; the
  // command-line buffer must be writable, hence line.data().
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, output_pipe ? TRUE : FALSE, 0, nullptr,
                      folder.empty() ? nullptr : directory.c_str(), &si, &pi)) {
    // For example: exec: "git": followed by the system's reason.
    return "exec: \"" + program + "\": " + system_message(GetLastError());
  }
  return std::nullopt;
}

}  // namespace

// Tries each PATH folder in order, and within it each extension in order. For "git" with PATHEXT
// ".COM;.EXE" it checks folder\git.COM, then folder\git.EXE, before moving to the next folder. A
// name holding a dot is tried bare first and then with the extensions as well.
Error find_program(const std::string& name, std::string& path) {
  wchar_t buffer[32768];
  auto variable = [&](const wchar_t* key) {
    // A value that does not fit returns at least the buffer size and is treated like an unset
    // variable.
    DWORD n = GetEnvironmentVariableW(key, buffer, static_cast<DWORD>(std::size(buffer)));
    return n > 0 && n < std::size(buffer) ? narrow(std::wstring_view(buffer, n)) : std::string();
  };
  std::string pathext = variable(L"PATHEXT");
  if (pathext.empty()) pathext = ".com;.exe;.bat;.cmd";
  std::vector<std::string> extensions;
  if (name.find('.') != std::string::npos) extensions.push_back("");
  for (auto& ext : split(pathext, ';')) {
    if (!ext.empty()) extensions.push_back(ext);
  }
  for (const std::string& raw : split(variable(L"PATH"), ';')) {
    std::string folder = unquote(raw);
    if (folder.empty() || !is_absolute(folder)) continue;
    for (const std::string& ext : extensions) {
      std::string candidate = join_path({folder, name + ext}, '\\');
      if (is_plain_file(candidate)) {
        path = candidate;
        return std::nullopt;
      }
    }
  }
  return "exec: \"" + name + "\": executable file not found in %PATH%";
}

// Returns 0 when MessageBoxW cannot be found; a title or text that utf16_for_call rejects is
// passed as null rather than as an empty string.
int WinPlatform::message_box(const std::string& title, const std::string& text, unsigned flags) {
  MessageBoxWFn fn = message_box_function();
  if (!fn) return 0;
  auto wtitle = utf16_for_call(title);
  auto wtext = utf16_for_call(text);
  std::wstring t = wtitle ? std::wstring(wtitle->begin(), wtitle->end()) : std::wstring();
  std::wstring m = wtext ? std::wstring(wtext->begin(), wtext->end()) : std::wstring();
  return fn(nullptr, wtext ? m.c_str() : nullptr, wtitle ? t.c_str() : nullptr, flags);
}

std::optional<std::string> WinPlatform::environment(const std::string& name) {
  std::wstring key = wide(name);
  // Cleared first so that a zero return can be told apart: not-found means unset, and any other
  // cause counts as set but empty.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call gave the size including the terminating zero.
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(key.c_str(), value.data(), n);
  // On success the second call returns the length without the terminator; if the value grew
  // between the calls, it returns a larger size and the result becomes empty.
  value.resize(got < n ? got : 0);
  return narrow(value);
}

// True for any existing file or folder; an error other than absence also gives false.
bool WinPlatform::query(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error WinPlatform::clear_except_data(const std::string& folder) {
  std::wstring w = wide(folder);
  DWORD attributes = GetFileAttributesW(w.c_str());
  // A folder that does not exist yet has nothing to clear.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return os_error("open", folder, code);
  }
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return os_error("open", folder, GetLastError());
  // Entries are gathered first and removed only after the search handle is closed, so no removal
  // runs during the listing.
  std::vector<std::string> doomed;
  do {
    if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
    // Matched case-insensitively and only at the top level; a "data" deeper down is removed with
    // its parent.
    if (same_name(found.cFileName, L"data")) continue;  // the service's data survives
    doomed.push_back(join_path({folder, narrow(found.cFileName)}, '\\'));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  // Stops at the first failure; entries removed before it stay removed.
  for (const std::string& path : doomed) {
    if (Error e = remove_tree(path)) return e;
  }
  return std::nullopt;
}

Error WinPlatform::make_folders(const std::string& path) { return native_files().make_folders(path); }

Error WinPlatform::create_file(const std::string& path, std::unique_ptr<OutFile>& out) {
  return native_files().create_file(path, out);
}

Error WinPlatform::payload(Bytes& archive) {
  // Looks in the installer's own image, given as the null module, for the entry kPayloadResource.
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(kPayloadResource), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (!found) return os_error("open", "payload.zip", GetLastError());
  HGLOBAL loaded = LoadResource(nullptr, found);
  DWORD size = SizeofResource(nullptr, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  // A failed load or lock is reported as a read error of the payload.
  if (!data) return os_error("read", "payload.zip", GetLastError());
  archive = Bytes(static_cast<const unsigned char*>(data), size);
  return std::nullopt;
}

RunResult WinPlatform::run_and_wait(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& folder) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
    result.start_error = "pipe: " + system_message(GetLastError());
    return result;
  }
  // Only the write end is handed to the child; the read end is made non-inheritable.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi{};
  if (Error e = create_process(program, args, folder, write_end.get(), pi)) {
    result.start_error = e;
    return result;
  }
  write_end.reset();  // the child holds the only writer now: the pipe ends with it
  Handle process(pi.hProcess), thread(pi.hThread);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) result.output.append(buffer, got);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  // A failure here is reported through start_error, with the collected output kept.
  if (!GetExitCodeProcess(process.get(), &code)) {
    result.start_error = "wait: " + system_message(GetLastError());
    return result;
  }
  result.exit_code = code;
  return result;
}

void WinPlatform::start(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
  PROCESS_INFORMATION pi{};
  // Failures are dropped; on success both handles are closed at once, so the child is neither
  // waited for nor tracked.
  if (create_process(program, args, folder, nullptr, pi)) return;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

void WinPlatform::sleep_ms(unsigned milliseconds) { Sleep(milliseconds); }

}  // namespace vorlaine::installer::win
