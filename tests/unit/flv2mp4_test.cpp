/*
 * Checks the FLV-to-MP4 helpers against hand-assembled byte strings: flv_start, tag and video_body
 * build the private FLV layout so each case can plant exact sizes, truncations and odd lengths.
 * The cases cover tag walking, HEVC frame and G.711 audio extraction, the mulaw/alaw guess, exact
 * ffmpeg argument lists and cache file names.
 */
#include "flv2mp4.h"

#include <gtest/gtest.h>

namespace vorlaine::flv2mp4 {
namespace {

// Hand-made private FLV: the 13-byte start, then tags.
std::string flv_start() { return std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13); }

// Big-endian encoding of the low `bytes` bytes of v, most significant first; e.g. be(0x0102, 4)
// gives 00 00 01 02, and bits above the width are dropped.
std::string be(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// One tag: type, 3-byte body size, low 24 bits of the timestamp then its high byte, three zero
// bytes, the body, and a 4-byte trailer of 11 plus the body size (a 5-byte body gives 16).
std::string tag(std::uint8_t type, const std::string& body, std::uint32_t ts = 0) {
  return std::string(1, static_cast<char>(type)) + be(static_cast<std::uint32_t>(body.size()), 3) + be(ts & 0xFFFFFF, 3) +
         std::string(1, static_cast<char>(ts >> 24)) + std::string(3, '\0') + body +
         be(static_cast<std::uint32_t>(11 + body.size()), 4);
}

// Video tag body: a 4-byte length J, the JSON, a 4-byte length V, the frame. 0xFFFFFFFF for either
// field means use the real size, so a case can give a length that disagrees with the data.
std::string video_body(const std::string& json, const std::string& frame, std::uint32_t v_field = 0xFFFFFFFF,
                       std::uint32_t j_field = 0xFFFFFFFF) {
  std::uint32_t j = j_field == 0xFFFFFFFF ? static_cast<std::uint32_t>(json.size()) : j_field;
  std::uint32_t v = v_field == 0xFFFFFFFF ? static_cast<std::uint32_t>(frame.size()) : v_field;
  return be(j, 4) + json + be(v, 4) + frame;
}

const std::string kStart4("\0\0\0\1", 4), kStart3("\0\0\1", 3);

TEST(TagWalk, RejectsWhatIsNoFlv) {
  for (const std::string& f : {std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00", 12), std::string(100, 'x'), std::string()})
    EXPECT_THROW(iter_tags(f, [](std::uint8_t, std::string_view) {}), ConversionError);
  try {
    extract_hevc("12 bytes!!!!");
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "不是有效 FLV");
  }
}

TEST(TagWalk, HeaderOnlyHasNoFrames) {
  try {
    extract_hevc(flv_start());
    FAIL();
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "未找到可解码视频帧（可能仍是空分段）");
  }
}

TEST(TagWalk, CutOffLastTagIsDropped) {
  std::string file = flv_start() + tag(99, video_body("{}", kStart4 + "AAAA")) + tag(99, video_body("{}", kStart4 + "BBBB"));
  // Removing two bytes cuts into the second tag's trailer, so that tag is incomplete and only the
  // AAAA frame comes back.
  file.resize(file.size() - 2);
  Hevc h = extract_hevc(file);
  EXPECT_EQ(h.frames, 1);
  EXPECT_EQ(h.stream, kStart4 + "AAAA");
}

TEST(Extraction, StartCodesAndOddSizes) {
  std::string file = flv_start() +
                     tag(97, "{\"videoSPS\":\"x\"}") +
                     tag(99, video_body("{\"sync\":1}", "NOSTART")) +           // gets 00 00 00 01
                     tag(99, video_body("%7B%7D", kStart3 + "THREE")) +          // kept as is
                     tag(99, video_body("{}", kStart4 + "LONG", 1000)) +         // V too large: the rest
                     tag(99, video_body("{}", "J", 0xFFFFFFFF, 50)) +            // J too large: skipped
                     tag(99, "short") +                                          // under 8 bytes: skipped
                     tag(99, video_body("{}", "")) +                             // empty data: skipped
                     tag(99, be(0xFF000002, 4) + "{}" + be(0xAB000003, 4) + "XYZ") +  // only the low 24 bits count
                     tag(98, std::string(320, '\xd5')) + tag(98, "") + tag(8, "std audio");
  // Four video tags yield frames: NOSTART gains a four-byte start code, THREE keeps its three-byte
  // one, LONG takes what is left after V overruns, and XYZ comes from lengths whose high byte is
  // ignored (2 and 3).
  Hevc h = extract_hevc(file);
  EXPECT_EQ(h.frames, 4);
  EXPECT_EQ(h.stream, kStart4 + "NOSTART" + kStart3 + "THREE" + kStart4 + "LONG" + kStart4 + "XYZ");
  // Only the 320-byte type-98 tag counts as an audio packet; the empty one and the type-8 tag are
  // skipped.
  G711 a = extract_g711(file);
  EXPECT_EQ(a.packets, 1);
  EXPECT_EQ(a.bytes.size(), 320u);
  EXPECT_EQ(a.format, "alaw");
}

TEST(Extraction, AllFramesWithOversizedJFail) {
  std::string file = flv_start() + tag(99, video_body("{}", "x", 0xFFFFFFFF, 7)) + tag(99, video_body("{}", "y", 0xFFFFFFFF, 100));
  EXPECT_THROW(extract_hevc(file), ConversionError);
}

TEST(LawGuess, Boundaries) {
  auto audio = [](int ff, int d5, int total) {
    std::string a(static_cast<size_t>(total), '\x10');
    for (int i = 0; i < ff; ++i) a[static_cast<size_t>(i)] = '\xff';
    for (int i = 0; i < d5; ++i) a[static_cast<size_t>(ff + i)] = '\xd5';
    return a;
  };
  // These pairs pin the edges: 401 0xFF bytes with 200 0xD5 bytes in 8000 gives mulaw, one more
  // 0xD5 gives alaw, 400 0xFF bytes alone gives alaw, and 11 in 200 shows the threshold scales
  // with the length looked at.
  EXPECT_EQ(guess_g711_format(audio(401, 200, 8000)), "mulaw");
  EXPECT_EQ(guess_g711_format(audio(401, 201, 8000)), "alaw");
  EXPECT_EQ(guess_g711_format(audio(400, 0, 8000)), "alaw");
  EXPECT_EQ(guess_g711_format(""), "alaw");
  // Only the first 8000 bytes are looked at.
  EXPECT_EQ(guess_g711_format(audio(0, 0, 8000) + std::string(8000, '\xff')), "alaw");
  EXPECT_EQ(guess_g711_format(audio(11, 0, 200)), "mulaw");
}

TEST(CommandLines, ExactArguments) {
  EXPECT_EQ(ffmpeg_arguments("ff", "v.h265", "mulaw", "a.g711", "out.mp4"),
            (std::vector<std::string>{"ff", "-y", "-hide_banner", "-loglevel", "error", "-f", "hevc", "-r", "25", "-i",
                                      "v.h265", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", "a.g711", "-c:v", "copy",
                                      "-c:a", "aac", "-b:a", "64k", "-shortest", "-movflags", "+faststart", "out.mp4"}));
  // With no audio format and path, the audio input is dropped and -an replaces the AAC options;
  // the retry copies every stream with -c copy.
  EXPECT_EQ(ffmpeg_arguments("ff", "v.h265", "", "", "out.mp4"),
            (std::vector<std::string>{"ff", "-y", "-hide_banner", "-loglevel", "error", "-f", "hevc", "-r", "25", "-i",
                                      "v.h265", "-c:v", "copy", "-an", "-movflags", "+faststart", "out.mp4"}));
  EXPECT_EQ(ffmpeg_video_only_retry("ff", "v.h265", "out.mp4"),
            (std::vector<std::string>{"ff", "-y", "-hide_banner", "-loglevel", "error", "-f", "hevc", "-r", "25", "-i",
                                      "v.h265", "-c", "copy", "-movflags", "+faststart", "out.mp4"}));
}

TEST(Cache, NamesBesideTheSegment) {
  EXPECT_EQ(cached_mp4_for("/r/c/d/143000.flv"), std::filesystem::path("/r/c/d/143000.flv.play.mp4"));
  EXPECT_TRUE(is_conversion_temp("143000.flv.play.mp4.tmp-ab12cd.mp4"));
  EXPECT_FALSE(is_conversion_temp("143000.flv.play.mp4"));
}

}  // namespace
}  // namespace vorlaine::flv2mp4
