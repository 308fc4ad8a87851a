// Writing the cameras' private FLV variant: the 13-byte file start (FLV
// header and the first previous-tag-size) and tags with the vendor types 97
// (custom message), 98 (raw G.711) and 99 (JSON prefix and one HEVC frame),
// each followed by its previous-tag-size.
//
// Thread-safety: no state; every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlaine::sim {

namespace flv {
constexpr std::uint8_t kCustomTag = 97;
constexpr std::uint8_t kAudioTag = 98;
constexpr std::uint8_t kVideoTag = 99;
constexpr std::size_t kFileStartSize = 13;
constexpr std::size_t kTagHeaderSize = 11;
}  // namespace flv

// "FLV", version 1, flags for audio and video, header length 9, and a first
// previous-tag-size of 0.
std::string flv_file_start();

// One tag: type, body size, timestamp (low 24 bits, then the high 8 bits),
// stream id 0, the body, and the previous-tag-size (11 + body size).
// Throws std::length_error for a body of 16 MiB or more.
std::string flv_tag(std::uint8_t type, std::uint32_t timestamp_ms, std::string_view body);

// The body of a type 99 tag: big-endian JSON length, the JSON text,
// big-endian frame length, the frame (Annex-B HEVC, as given).
std::string video_tag_body(std::string_view json, std::string_view frame);

// The JSON prefix of a frame: {"sync":1|0,"ipcamTime":<epoch ms>}. When
// `percent_encoded`, the whole text is percent-encoded, as some cameras send it.
std::string frame_json(bool key_frame, std::int64_t ipcam_time_ms, bool percent_encoded);

// The body of the type 97 message that announces the video's parameter set
// to the vendor's player: {"videoSPS":"<hex of the SPS NAL unit>","codec":"hevc",...}.
std::string video_sps_message(std::string_view sps, int width, int height, int fps);

}  // namespace vorlaine::sim
