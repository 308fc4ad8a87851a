// Small file-system helpers with the service's safety rules: files created
// exclusively, whole-file replacement through a temporary name and a rename.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorlaine {

namespace fs = std::filesystem;

// The whole file as bytes; throws std::system_error when it cannot be read.
std::string read_file(const fs::path& path);

// Creates a new file that did not exist before (never opens an existing one)
// and returns it closed. Throws std::system_error on failure.
void create_exclusive(const fs::path& path, int mode = 0644);

// Replaces `target` with `data` so that a reader (or a crash) sees either the
// old or the new content, never a part: writes a temporary file created
// exclusively in the same folder with permission bits `mode`, flushes it to
// disk, then renames it over the target. The temporary file is removed on
// failure. Throws std::system_error on failure; the target is then unchanged.
void write_file_atomic(const fs::path& target, std::string_view data, int mode = 0644);

// A leading "~" (alone or followed by a separator) becomes the home folder.
std::string expand_user(const std::string& path);

// A path from UTF-8 text, and the UTF-8 text of a path. Windows keeps names
// in UTF-16: a plain std::string would be widened byte by byte there.
fs::path utf8_path(std::string_view text);
std::string path_utf8(const fs::path& path);

// The running program's own file, absolute, links resolved.
fs::path executable_path();

// True when `inner` equals `outer` or lies below it, compared by whole path
// components (/vol1/abc is not below /vol1/a). Both should be normalised.
bool path_within(const fs::path& inner, const fs::path& outer);

}  // namespace vorlaine
