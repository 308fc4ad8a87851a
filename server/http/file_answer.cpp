/*
 * Turns a file's size and modification time, plus the request's validator and Range headers, into
 * a FilePlan: a status, a full header list and body pieces that are either literal text or spans
 * of the file. plan_file_answer drives the work. It calls not_modified for a 304 and parse_range
 * to read and merge ranges. It calls entity_tag and content_type_for for headers, and
 * content_disposition when a download name is set. Nothing here touches the file or a socket; the
 * caller writes the pieces in order.
 */
#include "http/file_answer.h"

#include "http/cookies.h"
#include "base/text.h"

#include "base/crypto.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace vorlaine::http {
namespace {


// Accepts plain decimal digits only, with no sign or blank. At most 19 digits keeps the value
// below 10^19, inside uint64_t, so from_chars cannot overflow; a 20-digit number is refused.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// True when an If-None-Match list names the tag (weak comparison).
bool etag_listed(std::string_view header, const std::string& tag) {
  // Each comma-separated item is trimmed and a leading W/ dropped before comparing, so W/"x"
  // matches the tag "x". A * item matches any tag, and empty items just fail to match.
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim_view(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
  }
  return false;
}

// If-None-Match, when present, decides alone and If-Modified-Since is ignored. Dates compare in
// whole seconds: a file changed at 1700000000.7 s truncates to 1700000000 and counts as unmodified
// against that second. An unparseable date gives false.
bool not_modified(const Request& req, const std::string& tag, const FileFacts& facts) {
  if (req.has_header("If-None-Match")) return etag_listed(req.header("If-None-Match"), tag);
  if (req.has_header("If-Modified-Since")) {
    auto since = parse_http_date(req.header("If-Modified-Since"));
    return since && facts.mtime_ns / 1000000000 <= std::chrono::duration_cast<std::chrono::seconds>(since->time_since_epoch()).count();
  }
  return false;
}

}  // namespace

// Blank specs are skipped. A malformed spec returns at once, even after an unsatisfiable one. An
// unsatisfiable spec only sets a flag, yet it makes the whole header unsatisfiable. With size
// 1000, "-300" gives 700-999, "-5000" gives 0-999, "900-2000" gives 900-999 and "1000-" is
// unsatisfiable.
RangeParse parse_range(std::string_view header, std::uint64_t size) {
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return RangeMalformed{"Malformed range header."};
  if (lower(std::string(trim_view(header.substr(0, eq)))) != "bytes") return RangeMalformed{"Only byte ranges are supported."};
  std::vector<ByteRange> ranges;
  std::string_view rest = header.substr(eq + 1);
  bool unsatisfiable = false;
  while (true) {
    auto comma = rest.find(',');
    std::string_view spec = trim_view(rest.substr(0, comma));
    if (!spec.empty()) {
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeMalformed{"Malformed range header."};
      std::string_view a = trim_view(spec.substr(0, dash)), b = trim_view(spec.substr(dash + 1));
      std::uint64_t first = 0, last = 0;
      if (a.empty()) {
        if (!parse_number(b, last)) return RangeMalformed{"Malformed range header."};
        // A zero-byte suffix, or any suffix of an empty file, selects nothing.
        if (last == 0 || size == 0) {
          unsatisfiable = true;
        } else {
          ranges.push_back({size - std::min(last, size), size - 1});
        }
      } else {
        if (!parse_number(a, first)) return RangeMalformed{"Malformed range header."};
        if (b.empty()) {
          last = size ? size - 1 : 0;
        } else {
          if (!parse_number(b, last)) return RangeMalformed{"Malformed range header."};
          if (last < first) return RangeMalformed{"Range start must not be after its end."};
        }
        if (first >= size) unsatisfiable = true;
        else ranges.push_back({first, std::min(last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (unsatisfiable) return RangeUnsatisfiable{};
  // Reached only when every spec was blank, as in "bytes=" or "bytes=,".
  if (ranges.empty()) return RangeMalformed{"Range header names no range."};
  // Sorting by start lets one pass join overlapping or adjacent ranges. "5-9,0-4,20-29" sorts to
  // 0-4, 5-9, 20-29; 5 <= 4+1 joins the first two into 0-9, while 20 > 9+1 stays separate. Since
  // last <= size-1, last+1 cannot overflow.
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
  std::vector<ByteRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().last + 1) merged.back().last = std::max(merged.back().last, r.last);
    else merged.push_back(r);
  }
  return merged;
}

// The tag changes whenever the nanosecond modification time or the size changes. The quotes let it
// compare directly with If-None-Match items and If-Range.
std::string entity_tag(const FileFacts& facts) {
  return "\"" + md5_hex(std::to_string(facts.mtime_ns) + "-" + std::to_string(facts.size)) + "\"";
}

std::string content_type_for(const std::string& filename) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"}, {".htm", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".txt", "text/plain"}, {".csv", "text/csv"}, {".xml", "text/xml"},
      {".json", "application/json"}, {".map", "application/json"}, {".wasm", "application/wasm"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".mp4", "video/mp4"}, {".flv", "video/x-flv"}, {".webm", "video/webm"}, {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"}, {".mp3", "audio/mpeg"}, {".wav", "audio/x-wav"}, {".aac", "audio/aac"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".pdf", "application/pdf"}, {".zip", "application/zip"},
  };
  // The extension comes from the last dot and is lowercased. "Clip.MP4" maps to video/mp4, while
  // "notes.tar.gz" looks up .gz and falls back to application/octet-stream, as does a name with no
  // dot.
  auto dot = filename.rfind('.');
  std::string type = "application/octet-stream";
  if (dot != std::string::npos) {
    auto it = types.find(lower(filename.substr(dot)));
    if (it != types.end()) type = it->second;
  }
  if (type.starts_with("text/")) type += "; charset=utf-8";
  return type;
}

std::string content_disposition(const std::string& name, bool inline_type) {
  const std::string type = inline_type ? "inline" : "attachment";
  // Unreserved characters and "/" pass unencoded, as urllib's quote() does.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string quoted;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      quoted.push_back(static_cast<char>(c));
    } else {
      quoted.push_back('%');
      quoted.push_back(hex[c >> 4]);
      quoted.push_back(hex[c & 15]);
    }
  }
  // The plain filename= form is used when encoding changed nothing, or for inline answers whose
  // name is printable ASCII without a quote or backslash. "my report.pdf" stays quoted inline but
  // becomes filename*=utf-8''my%20report.pdf as an attachment.
  if (quoted == name || (inline_type && std::all_of(name.begin(), name.end(), [](unsigned char c) {
                          return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
                        })))
    return type + "; filename=\"" + name + "\"";
  return type + "; filename*=utf-8''" + quoted;
}

FilePlan plan_file_answer(const Request& req, const FileFacts& facts, const std::string& filename,
                          const FileOptions& options, const std::string& boundary) {
  FilePlan plan;
  const std::string type = options.content_type.empty() ? content_type_for(filename) : options.content_type;
  const std::string tag = entity_tag(facts);
  // Last-Modified has one-second resolution, and this exact text is what If-Range must equal
  // below.
  const std::string modified = http_date(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(facts.mtime_ns))));
  Headers common = {{"Last-Modified", modified}, {"ETag", tag}, {"Accept-Ranges", "bytes"}};
  if (!options.download_name.empty()) common.emplace_back("Content-Disposition", content_disposition(options.download_name, options.inline_disposition));

  auto whole = [&] {
    plan.status = 200;
    plan.headers = {{"Content-Type", type}, {"Content-Length", std::to_string(facts.size)}};
    plan.headers.insert(plan.headers.end(), common.begin(), common.end());
    if (facts.size) plan.body.push_back({{}, 0, facts.size});
    return plan;
  };

  // The conditional check precedes Range, so a cached file answers 304 even when a range was asked
  // for. It runs only when the options enable it.
  if (options.not_modified && not_modified(req, tag, facts)) {
    plan.status = 304;
    plan.headers = common;
    return plan;
  }
  std::string range = req.header("Range");
  if (!req.has_header("Range")) return whole();
  // If-Range must match the tag or the Last-Modified text character for character. Anything else
  // sends the whole file with 200.
  if (req.has_header("If-Range")) {
    std::string if_range(trim_view(req.header("If-Range")));
    if (if_range != tag && if_range != modified) return whole();
  }
  auto parsed = parse_range(range, facts.size);
  if (auto* bad = std::get_if<RangeMalformed>(&parsed)) {
    plan.status = 400;
    plan.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(bad->reason.size())}};
    plan.body.push_back({bad->reason});
    return plan;
  }
  if (std::holds_alternative<RangeUnsatisfiable>(parsed)) {
    plan.status = 416;
    plan.headers = {{"Content-Range", "*/" + std::to_string(facts.size)}, {"Content-Length", "0"}};
    return plan;
  }
  const auto& ranges = std::get<std::vector<ByteRange>>(parsed);
  plan.status = 206;
  const std::string total = std::to_string(facts.size);
  // One merged range gives a plain 206: 200-499 of a 1000-byte file has Content-Length 300 and
  // Content-Range "bytes 200-499/1000".
  if (ranges.size() == 1) {
    const auto& r = ranges.front();
    plan.headers = {{"Content-Type", type},
                    {"Content-Length", std::to_string(r.last - r.first + 1)},
                    {"Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + total}};
    plan.headers.insert(plan.headers.end(), common.begin(), common.end());
    plan.body.push_back({{}, r.first, r.last - r.first + 1});
    return plan;
  }
  // Content-Length is summed from exactly the bytes written: each part head, each span and the
  // closing boundary.
  std::uint64_t length = 0;
  for (const auto& r : ranges) {
    std::string head = "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                       std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + total + "\r\n\r\n";
    // Later parts start with CRLF, ending the previous part's data before the next boundary line.
    if (&r != &ranges.front()) head = "\r\n" + head;
    length += head.size() + (r.last - r.first + 1);
    plan.body.push_back({std::move(head)});
    plan.body.push_back({{}, r.first, r.last - r.first + 1});
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();
  plan.body.push_back({std::move(tail)});
  plan.headers = {{"Content-Type", "multipart/byteranges; boundary=" + boundary}, {"Content-Length", std::to_string(length)}};
  plan.headers.insert(plan.headers.end(), common.begin(), common.end());
  return plan;
}

}  // namespace vorlaine::http
