/*
 * Reads a recordings tree laid out as root/camera-folder/date-folder/segment-file and turns it
 * into JSON for the playback API. It also maps a client's relative path to a media file that must
 * lie inside the root. Listings sort entries by name, so date folders named in year-month-day
 * digits come out oldest first. Folder and date names from clients are accepted only as single
 * plain path components. Relative file paths go through resolve_media, which canonicalises them
 * before the containment check.
 */
#include "playback.h"

#include "base/fs.h"
#include "flv2mp4.h"

#include <algorithm>
#include <cctype>

namespace vorlaine::playback {
namespace {

// Lowers byte by byte with std::tolower, taking each byte as unsigned char.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_hex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool is_date_name(const std::string& n) {
  // Checks the pattern dddd-dd-dd only; values are not checked, so "0000-99-99" passes.
  if (n.size() != 10 || n[4] != '-' || n[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
  return true;
}

bool plain_child_name(const std::string& n) {
  // Rejects separators, the drive colon and the dot names, so the name stays one level below its
  // parent.
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\:") == std::string::npos;
}

// Children sorted by name; UTF-8 byte order is code point order.
std::vector<fs::directory_entry> sorted_children(const fs::path& dir) {
  // directory_iterator without an error_code throws on an unreadable directory.
  std::vector<fs::directory_entry> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return path_utf8(a.path().filename()) < path_utf8(b.path().filename()); });
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> record_root(const Json& settings) {
  // A missing or non-string record_dir counts as unset, as does one that is only whitespace after
  // trimming.
  const Json& v = settings.contains("record_dir") ? settings["record_dir"] : Json();
  std::string text = v.is_string() ? v.get<std::string>() : "";
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  text = text.substr(a, b - a);
  if (text.empty()) return std::nullopt;
  return utf8_path(expand_user(text));
}

bool has_media_suffix(const fs::path& file) {
  static const char* const suffixes[] = {".flv", ".mp4", ".ts", ".mkv", ".m4v"};
  // Case-insensitive, so "A.FLV" matches.
  std::string ext = lower(file.extension().string());
  return std::find(std::begin(suffixes), std::end(suffixes), ext) != std::end(suffixes);
}

std::pair<std::string, std::string> split_camera_folder(const std::string& folder) {
  // The id keeps the "xxxxS_" prefix: "Door_xxxxS_1a2b" gives {"Door", "xxxxS_1a2b"}. Rule 1
  // searches from the end, stopping before position 0, for a tail made only of hex digits.
  const std::string low = lower(folder);
  // Rule 1: <name>_xxxxS_<hex>, the last such tail.
  for (size_t pos = low.rfind("_xxxxs_"); pos != std::string::npos && pos > 0; pos = low.rfind("_xxxxs_", pos - 1))
    if (is_hex(folder.substr(pos + 7))) return {folder.substr(0, pos), folder.substr(pos + 1)};
  // Rule 2: the first "_xxxxs_" anywhere but at the very start.
  size_t first = low.find("_xxxxs_", 1);
  // Rule 2 applies when no tail is hex: "A_xxxxS_q_xxxxS_zz" splits at the first match into {"A",
  // "xxxxS_q_xxxxS_zz"}. With no match at all, both parts are the whole folder name.
  if (first != std::string::npos) return {folder.substr(0, first), folder.substr(first + 1)};
  return {folder, folder};
}

bool folder_has_media(const fs::path& dir) {
  std::error_code ec;
  // Any iteration error ends the search with false, and unreadable subfolders are skipped. Only
  // regular media files over 64 bytes count.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && has_media_suffix(it->path()) && it->file_size(e2) > 64 && !e2) return true;
  }
  return false;
}

std::string time_label(const std::string& file_name) {
  std::string stem = path_utf8(utf8_path(file_name).stem());
  // An all-digit stem of six or more digits becomes HH:MM:SS from its first six: "123045.flv"
  // gives "12:30:45". Any other stem is returned as is.
  if (stem.size() >= 6 && std::all_of(stem.begin(), stem.begin() + 6, [](unsigned char c) { return std::isdigit(c); }) &&
      std::all_of(stem.begin(), stem.end(), [](unsigned char c) { return std::isdigit(c); }))
    return stem.substr(0, 2) + ":" + stem.substr(2, 2) + ":" + stem.substr(4, 2);
  return stem;
}

// Fixed user-facing text per failure; "" only for a value outside the enum.
const char* failure_text(MediaFailure f) {
  switch (f) {
    case MediaFailure::BadPath: return "非法路径";
    case MediaFailure::OutOfTree: return "越界路径";
    case MediaFailure::NotFound: return "文件不存在";
    case MediaFailure::NotMedia: return "非视频文件";
  }
  return "";
}

std::variant<fs::path, MediaFailure> resolve_media(const fs::path& root, const std::string& rel_in) {
  std::string rel = rel_in;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // Leading slashes are stripped so the path cannot be absolute, because root / "/x" would discard
  // root. "///" becomes empty and ends as NotFound.
  rel.erase(0, rel.find_first_not_of('/') == std::string::npos ? rel.size() : rel.find_first_not_of('/'));
  size_t start = 0;
  // Any ".." segment, e.g. "cam/../x", is refused before the disk is touched.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return MediaFailure::BadPath;
    start = end + 1;
  }
  if (rel.find('\0') != std::string::npos) return MediaFailure::BadPath;
  std::error_code ec;
  // weakly_canonical resolves symlinks in the existing part, so a link leading out of root is
  // caught by path_within as OutOfTree.
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return MediaFailure::NotFound;
  fs::path target = fs::weakly_canonical(fs::absolute(root / utf8_path(rel), ec), ec);
  if (ec) return MediaFailure::NotFound;
  if (!path_within(target, base)) return MediaFailure::OutOfTree;
  // Directories and missing files give NotFound; only then is the suffix checked.
  if (!fs::is_regular_file(target, ec)) return MediaFailure::NotFound;
  if (!has_media_suffix(target)) return MediaFailure::NotMedia;
  return target;
}

Json list_cameras(const fs::path& root) {
  Json cameras = Json::array();
  if (!is_dir(root)) return cameras;
  for (const auto& child : sorted_children(root)) {
    std::string name = path_utf8(child.path().filename());
    std::error_code ec;
    // Hidden folders, and folders with no media anywhere below them, are left out.
    if (!child.is_directory(ec) || name.starts_with(".") || !folder_has_media(child.path())) continue;
    auto [display, id] = split_camera_folder(name);
    std::vector<std::string> dates;
    for (const auto& d : sorted_children(child.path())) {
      std::string dn = path_utf8(d.path().filename());
      // Only date folders that hold media count; latest_date is the last one in name order.
      if (d.is_directory(ec) && is_date_name(dn) && folder_has_media(d.path())) dates.push_back(dn);
    }
    Json c = Json::object();
    c["folder"] = name;
    c["name"] = display;
    c["deviceId"] = id;
    c["date_count"] = dates.size();
    c["latest_date"] = dates.empty() ? "" : dates.back();
    cameras.push_back(std::move(c));
  }
  return cameras;
}

std::vector<std::string> list_dates(const fs::path& root, const std::string& folder) {
  std::vector<std::string> dates;
  // Unlike list_cameras, date folders are listed here even when they hold no media.
  if (!plain_child_name(folder) || !is_dir(root / utf8_path(folder))) return dates;
  for (const auto& d : sorted_children(root / utf8_path(folder))) {
    std::error_code ec;
    std::string dn = path_utf8(d.path().filename());
    if (d.is_directory(ec) && is_date_name(dn)) dates.push_back(dn);
  }
  return dates;
}

Json list_segments(const fs::path& root, const std::string& folder, const std::string& date) {
  Json segments = Json::array();
  if (!plain_child_name(folder) || !plain_child_name(date)) return segments;
  fs::path dir = root / utf8_path(folder) / utf8_path(date);
  if (!is_dir(dir)) return segments;
  for (const auto& f : sorted_children(dir)) {
    std::error_code ec;
    std::string name = path_utf8(f.path().filename());
    // Play copies (".play.mp4") and conversion temporaries are hidden; entries whose size or time
    // cannot be read are skipped.
    if (!f.is_regular_file(ec) || !has_media_suffix(f.path()) || name.ends_with(".play.mp4") ||
        flv2mp4::is_conversion_temp(name))
      continue;
    auto size = f.file_size(ec);
    if (ec) continue;
    auto mtime = f.last_write_time(ec);
    if (ec) continue;
    const bool flv = lower(f.path().extension().string()) == ".flv";
    const std::string rel = folder + "/" + date + "/" + name;
    Json s = Json::object();
    s["name"] = name;
    s["rel"] = rel;
    s["time"] = time_label(name);
    s["size"] = size;
    // Megabytes of 1048576 bytes, rounded to 2 decimals: 1572864 bytes gives 1.5.
    s["size_mb"] = round_to(static_cast<double>(size) / 1048576.0, 2);
    // Seconds since the Unix epoch, after converting from the filesystem clock.
    s["mtime"] = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::file_clock::to_sys(mtime).time_since_epoch()).count();
    s["url"] = "/api/playback/file?rel=" + rel;
    // FLV segments point play_url at the playable endpoint and set needs_transcode; other formats
    // play from the file URL.
    s["play_url"] = flv ? "/api/playback/playable?rel=" + rel : "/api/playback/file?rel=" + rel;
    s["needs_transcode"] = flv;
    segments.push_back(std::move(s));
  }
  return segments;
}

Json overview(const std::optional<fs::path>& root) {
  Json o = Json::object();
  if (!root) {
    o["record_dir"] = "";
    o["cameras"] = Json::array();
    o["message"] = "未设置录像目录";
    return o;
  }
  // Shown with native separators; the copy leaves *root unchanged.
  o["record_dir"] = path_utf8(fs::path(*root).make_preferred());
  if (!is_dir(*root)) {
    o["cameras"] = Json::array();
    o["message"] = "录像目录尚不存在或为空";
    return o;
  }
  o["cameras"] = list_cameras(*root);
  // Three messages cover no directory set, a missing directory, and no cameras with media; the
  // message is empty when cameras were found.
  o["message"] = o["cameras"].empty() ? "暂无录像文件" : "";
  return o;
}

}  // namespace vorlaine::playback
