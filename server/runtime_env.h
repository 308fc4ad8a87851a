// Where the service keeps its data and may record, in local mode and on the
// fnOS NAS (whose environment names the app's data, shared and authorized
// folders). No state: every call reads the environment and the file system
// anew, so the functions may run on any thread at once. Several of them
// create folders as a side effect (noted per function).
#pragma once

#include "base/json.h"

#include <optional>
#include <string>
#include <vector>

namespace vorlaine::runtime_env {

// A ":"-separated path list: parts trimmed, empty parts and repeats dropped,
// first appearance order kept, nothing else normalised.
std::vector<std::string> parse_path_list(const std::string& text);

// "~" expanded, made absolute, links followed in the part that exists.
// nullopt when the file system refuses (a loop of links, say).
std::optional<std::string> resolve_path(const std::string& path);

// fnOS mode: TRIM_APPNAME or TRIM_PKGVAR set and not empty (blanks count).
bool is_fnos();

// TRIM_PKGVAR trimmed when not empty, else `fallback`; created with its
// parents (throws std::filesystem::filesystem_error when that fails).
std::string data_dir(const std::string& fallback);

std::vector<std::string> share_paths();
std::vector<std::string> accessible_paths();

// Whether the folder can be created and written: creates it, then creates and
// deletes an exclusively created probe file with a random name. Never throws.
bool is_writable_dir(const std::string& folder);

// First writable share, else the app's share link when usable, else the local
// recording folder fallback_data/recordings (created; throws on failure).
std::string preferred_share_dir(const std::string& fallback_data);

// VARO_RECORD_DIR (else wizard_record_dir) when writable, else the preferred share.
std::string default_record_dir(const std::string& fallback_data);

// The resolved roots a recording folder must lie in on fnOS.
std::vector<std::string> authorized_roots(const std::string& fallback_data);

// The storage record offered to the settings page (probes every folder).
Json storage_info(const std::string& fallback_data);

// Local mode: always true. fnOS: the resolved folder equals or lies below an
// authorized root, by whole path components.
bool path_allowed(const std::string& folder, const std::string& fallback_data);

struct RecordDirChoice {
  std::string folder;
  std::optional<std::string> warning;
};

// A usable recording folder for the one asked for: that folder when allowed
// and writable, else the preferred share with the warning that says why.
RecordDirChoice ensure_record_dir(const std::string& folder, const std::string& fallback_data);

}  // namespace vorlaine::runtime_env
