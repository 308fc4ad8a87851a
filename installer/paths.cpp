/*
 * Implements join_path in three steps. First it concatenates the non-empty parts. Then it splits
 * off a drive or network prefix that normalisation leaves alone. Finally it rebuilds the path from
 * a stack of kept names, where ".." pops a name or, on a relative path, is kept and counted.
 */
#include "paths.h"

#include <vector>

namespace vorlaine::installer {

namespace {

bool is_separator(char c, char sep) { return c == sep || (sep == '\\' && c == '/'); }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string join_path(std::initializer_list<std::string_view> parts, char sep) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back(sep);
    joined.append(part);
  }
  if (joined.empty()) return "";

  // The prefix that normalisation leaves alone: a drive, a network root.
  std::string prefix;
  std::size_t pos = 0;
  if (sep == '\\') {
    if (joined.size() >= 2 && is_drive_letter(joined[0]) && joined[1] == ':') {
      prefix = joined.substr(0, 2);
      pos = 2;
    } else if (joined.size() >= 3 && is_separator(joined[0], sep) && is_separator(joined[1], sep) &&
               !is_separator(joined[2], sep)) {
      prefix = "\\\\";
      pos = 2;
    }
  }
  bool rooted = prefix == "\\\\" || (pos < joined.size() && is_separator(joined[pos], sep));

  std::vector<std::string_view> kept;
  std::size_t climbs = 0;  // leading ".." parts of a relative path
  std::string_view rest = std::string_view(joined).substr(pos);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end], sep)) ++end;
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end);
    while (!rest.empty() && is_separator(rest.front(), sep)) rest.remove_prefix(1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only names above the leading climbs can be popped. With "/", {"..", "a", ".."} keeps the
      // first ".." (climbs 1), keeps "a", then pops "a", giving "..". On "C:\a\..\..\b" the second
      // ".." is dropped, giving "C:\b".
      if (kept.size() > climbs) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
        ++climbs;
      }
      continue;
    }
    kept.push_back(part);
  }

  std::string out = prefix;
  if (rooted && prefix != "\\\\") out.push_back(sep);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out.append(kept[i]);
  }
  if (out.empty()) return ".";
  if (out == prefix && !rooted) out.push_back('.');  // "C:" alone reads as the drive's current folder
  return out;
}

}  // namespace vorlaine::installer
