// A recorded segment as the converter reads it: the tag walk, the HEVC
// extraction (whole and in pieces) and the G.711 extraction.
#include "flv2mp4.h"
#include "fuzz_check.h"

#include <cstdint>

using namespace vorlaine::flv2mp4;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view file = fuzz::as_text(data, size);

  // Every body handed out lies inside the file, tags follow each other
  // without overlapping, and together they never exceed it.
  std::size_t tags = 0, tag_bytes = 0;
  const char* previous_end = file.data();
  bool is_flv = true;
  try {
    iter_tags(file, [&](std::uint8_t, std::string_view body) {
      FUZZ_CHECK(body.data() >= previous_end);
      FUZZ_CHECK(body.data() + body.size() <= file.data() + file.size());
      previous_end = body.data() + body.size();
      ++tags;
      tag_bytes += 11 + body.size() + 4;
    });
  } catch (const ConversionError&) {
    is_flv = false;
  }
  FUZZ_CHECK(13 + tag_bytes <= file.size() || !is_flv);

  std::string pieces;
  std::size_t handed_on = 0;
  long long frames = -1;
  try {
    frames = extract_hevc_to(file, [&](std::string_view piece) { pieces.append(piece); }, handed_on);
  } catch (const ConversionError&) {
  }
  if (frames >= 0) {
    FUZZ_CHECK(is_flv);
    FUZZ_CHECK(frames >= 1 && static_cast<std::size_t>(frames) <= tags);
    FUZZ_CHECK(handed_on == pieces.size());
    // Only a start code per frame is added to what the file holds.
    FUZZ_CHECK(pieces.size() <= file.size() + 4 * static_cast<std::size_t>(frames));
    FUZZ_CHECK(pieces.starts_with(std::string_view("\0\0\1", 3)) || pieces.starts_with(std::string_view("\0\0\0\1", 4)));
    Hevc whole = extract_hevc(file);
    FUZZ_CHECK(whole.frames == frames);
    FUZZ_CHECK(whole.stream == pieces);
  }

  try {
    G711 audio = extract_g711(file);
    FUZZ_CHECK(is_flv);
    FUZZ_CHECK(audio.bytes.size() <= tag_bytes);
    FUZZ_CHECK(static_cast<std::size_t>(audio.packets) <= tags);
    FUZZ_CHECK(audio.packets > 0 || audio.bytes.empty());
    FUZZ_CHECK(audio.format == "alaw" || audio.format == "mulaw");
  } catch (const ConversionError&) {
    FUZZ_CHECK(!is_flv);
  }
  return 0;
}
