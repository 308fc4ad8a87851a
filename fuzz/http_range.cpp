// The Range header and the file answer planned from it (with If-Range and
// the validator headers). Input: 8 bytes of file size, then the Range value,
// and after each "\n" the If-Range, If-None-Match and If-Modified-Since values.
#include "fuzz_check.h"
#include "http/file_answer.h"

#include <cstring>

using namespace vorlaine::http;

namespace {

std::uint64_t read_size(std::string_view& rest) {
  std::uint64_t size = 0;
  const std::size_t n = std::min<std::size_t>(8, rest.size());
  std::memcpy(&size, rest.data(), n);
  rest.remove_prefix(n);
  // Mostly small files, sometimes the largest sizes there are.
  return (size & 1) ? size : size % 100000;
}

void check_ranges(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  FUZZ_CHECK(!ranges.empty());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    FUZZ_CHECK(ranges[i].first <= ranges[i].last);
    FUZZ_CHECK(ranges[i].last < size);
    // Sorted, with overlapping and adjacent ranges merged.
    if (i > 0) FUZZ_CHECK(ranges[i - 1].last + 1 < ranges[i].first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  const std::uint64_t file_size = read_size(rest);
  const std::string_view range = fuzz::take_until(rest, '\n');

  RangeParse parsed = parse_range(range, file_size);
  if (auto* ranges = std::get_if<std::vector<ByteRange>>(&parsed)) check_ranges(*ranges, file_size);
  if (auto* bad = std::get_if<RangeMalformed>(&parsed)) FUZZ_CHECK(!bad->reason.empty());

  Request request;
  request.method = "GET";
  request.headers.emplace_back("Range", std::string(range));
  for (const char* name : {"If-Range", "If-None-Match", "If-Modified-Since"}) {
    if (rest.empty()) break;
    request.headers.emplace_back(name, std::string(fuzz::take_until(rest, '\n')));
  }
  FileOptions options;
  options.not_modified = true;
  const FileFacts facts{file_size, 1700000000LL * 1000000000};
  FilePlan plan = plan_file_answer(request, facts, "segment.flv", options, "BOUNDARY");

  FUZZ_CHECK(plan.status == 200 || plan.status == 206 || plan.status == 304 || plan.status == 400 || plan.status == 416);
  std::uint64_t length = 0;
  for (const auto& piece : plan.body) {
    if (piece.literal.empty()) {
      // Every span of the file lies inside it.
      FUZZ_CHECK(piece.length > 0 && piece.offset < file_size && piece.length <= file_size - piece.offset);
      length += piece.length;
    } else {
      length += piece.literal.size();
    }
  }
  std::string declared;
  for (const auto& [name, value] : plan.headers)
    if (name == "Content-Length") declared = value;
  if (plan.status != 304) FUZZ_CHECK(declared == std::to_string(length));
  if (plan.status == 206) FUZZ_CHECK(std::holds_alternative<std::vector<ByteRange>>(parsed));
  return 0;
}
