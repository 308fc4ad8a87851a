// Planning a file answer: which status, headers and byte ranges to send for a
// file of a given size and modification time, given the request's Range,
// If-Range and validator headers. Pure functions; the server executes the plan.
#pragma once

#include "http/message.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vorlaine::http {

struct ByteRange {
  std::uint64_t first;  // inclusive
  std::uint64_t last;   // inclusive
  bool operator==(const ByteRange&) const = default;
};

struct RangeMalformed { std::string reason; };
struct RangeUnsatisfiable {};
using RangeParse = std::variant<std::vector<ByteRange>, RangeMalformed, RangeUnsatisfiable>;

// Parses a Range header ("bytes=0-1,5-"). Overlapping or adjacent ranges are
// merged and sorted. A range starting at or beyond `size` is unsatisfiable.
RangeParse parse_range(std::string_view header, std::uint64_t size);

// One piece of an answer body: literal bytes or a span of the file.
struct BodyPiece {
  std::string literal;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // file bytes, used when literal is empty
};

struct FilePlan {
  int status = 200;
  Headers headers;                // complete, Content-Length included
  std::vector<BodyPiece> body;    // empty for 304 and HEAD-like answers
};

struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;      // modification time, nanoseconds since the epoch
};

// Entity tag: a quoted MD5 of the modification time and size.
std::string entity_tag(const FileFacts& facts);

// Content type from the extension, text types with "; charset=utf-8".
std::string content_type_for(const std::string& filename);

// Content-Disposition for a download name: a quoted filename when the name
// needs no percent-encoding, else filename* in UTF-8, percent-encoded.
std::string content_disposition(const std::string& name, bool inline_type = false);

// The whole plan. `boundary` separates the parts of a multi-range answer.
FilePlan plan_file_answer(const Request& request, const FileFacts& facts, const std::string& filename,
                          const FileOptions& options, const std::string& boundary);

}  // namespace vorlaine::http
