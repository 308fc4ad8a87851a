/*
 * Answers a request for /flv/<name>: flv_stream_name takes the name from the target, the stream
 * map gives its FanOut, and the request's own thread registers a fresh ChunkQueue and copies
 * chunks to the client until a write fails or idle_end passes with nothing. A path of another
 * form, or an unknown name, gets 404; the name is run through valid_utf8 before it is echoed.
 */
#include "tools/relay_handler.h"

#include <vector>

namespace vorlaine::relay {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, so that an
// answer that echoes a name is always valid UTF-8.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4;
    // a continuation byte or 0xF8 to 0xFF gives 0 and is replaced.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
      std::uint32_t cp = b & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping only one byte lets the next byte start a fresh sequence; C0 80 thus becomes two
      // U+FFFD.
      ++i;
    }
  }
  return out;
}

const char* const kUsage = "use /flv/<camera_name>\n";

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    // Both hex digits must exist: "%41" becomes "A", while "%4" at the end and "%G1" stay as
    // written.
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> flv_stream_name(std::string_view target) {
  // Query and fragment are dropped before any splitting, so "/flv/cam?x=/y" still names "cam".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return std::nullopt;
  // Trims the slashes at both ends: "//flv/cam1/" becomes "flv/cam1".
  path = path.substr(first, path.find_last_not_of('/') - first + 1);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto slash = path.find('/', at);
    parts.push_back(path.substr(at, slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // Exactly two segments: "/flv", "/flv/a/b" and "/flv//a" are refused. Decoding comes after
  // splitting, so "%2F" puts a slash inside the name rather than adding a segment.
  if (parts.size() != 2 || parts[0] != "flv") return std::nullopt;
  return percent_decode(parts[1]);
}

HttpHandler make_handler(std::shared_ptr<const StreamMap> streams, HandlerSettings settings) {
  return [streams = std::move(streams), settings](HttpExchange& exchange) {
    const auto name = flv_stream_name(exchange.target());
    if (!name) {
      if (exchange.begin(404)) exchange.write(kUsage);
      return;
    }
    const auto found = streams->find(*name);
    if (found == streams->end()) {
      if (exchange.begin(404)) exchange.write("unknown camera: " + valid_utf8(*name) + "\n");
      return;
    }
    // When the head cannot be sent the client has gone, and no queue is registered.
    if (!exchange.begin(200, {{"Content-Type", "video/x-flv"}, {"Cache-Control", "no-cache"}, {"Connection", "close"}}))
      return;
    FanOut& fanout = *found->second;
    auto queue = std::make_shared<ChunkQueue>();
    // add() pushes the held header chunk first, so the client's data starts with the FLV header.
    fanout.add(queue);
    // Ends when the client has gone (a failed write) or, since the stream may
    // have ended or dropped this client for lagging, after a bounded silence.
    while (auto chunk = queue->pop(settings.idle_end)) {
      if (!exchange.write(**chunk)) break;
    }
    // Harmless if publish already dropped this queue for lagging.
    fanout.remove(queue);
  };
}

}  // namespace vorlaine::relay
