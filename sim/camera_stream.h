// The synthetic camera behind one live relay connection: an endless,
// deterministic list of relay messages (type byte 0x00 and a piece of FLV,
// plus the other message kinds a relay sends now and then), each with the
// media time at which it is due. The relay paces and sends them; this class
// only decides what comes next.
//
// Private variant: a header chunk (the 13-byte file start and a type 97
// message with the video's SPS), then every 1/fps seconds one G.711 tag
// (type 98) and one HEVC frame (type 99), as two messages or, every fifth
// step, as one message holding both. Frames take turns at starting with a
// 4-byte, a 3-byte or no start code, and every seventh frame's JSON prefix is
// percent-encoded. Standard variant: ffmpeg's H.264/AAC FLV, its file start
// and leading metadata and sequence headers as the header chunk, then one
// message per tag; the clip loops with timestamps running on.
//
// Thread-safety: thread-compatible; one connection thread owns an instance.
#pragma once

#include "sim/g711.h"
#include "sim/test_media.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorlaine::sim {

struct RelayMessage {
  enum class Kind {
    media,       // binary: 0x00 and a non-empty FLV piece (`payload`)
    text,        // text: `payload`
    empty,       // binary, no bytes at all
    lone_media,  // binary: the single byte 0x00
    control,     // binary: 0x04 and `payload`
    other,       // binary: 0x02 and `payload`
  };
  Kind kind = Kind::media;
  std::string payload;
  std::int64_t due_ms = 0;  // media time from the start of the connection

  bool binary() const { return kind != Kind::text; }
  // The WebSocket message's bytes.
  std::string wire() const;
};

enum class AudioContent { tone, silence, none };

// What a camera sends; chosen per device.
struct CameraProfile {
  bool standard_flv = false;  // H.264/AAC FLV instead of the private variant
  AudioLaw law = AudioLaw::alaw;
  AudioContent audio = AudioContent::tone;
  ClipSpec clip;
};

// How one connection's stream departs from the usual.
struct StreamShape {
  bool file_start = true;          // false: the header chunk lacks the 13-byte FLV start
  long long second_start_after = -1;  // after this many media messages, a body beginning with "FLV" again; -1: never
  int noise_every = 25;            // steps between interleaved non-media messages; 0: none
};

class CameraStream {
 public:
  // Encodes (or takes from `media_cache`) the clip the profile needs.
  // Throws std::runtime_error when ffmpeg fails.
  CameraStream(const CameraProfile& profile, const StreamShape& shape, const std::filesystem::path& media_cache = {});

  RelayMessage next();

 private:
  void fill();
  void add_media(std::string body, std::int64_t due_ms);
  void add_noise(std::int64_t due_ms);
  void private_step();
  void standard_step();
  std::string private_header(std::uint32_t ts) const;

  CameraProfile profile_;
  StreamShape shape_;
  std::shared_ptr<const HevcClip> hevc_;
  std::shared_ptr<const std::string> flv_;
  std::string flv_header_;                  // standard: file start and leading tags
  std::vector<std::string_view> flv_tags_;  // standard: the looping tags, into *flv_
  std::int64_t flv_loop_ms_ = 0;

  std::deque<RelayMessage> pending_;
  bool header_sent_ = false;
  long long step_ = 0;
  long long media_messages_ = 0;
  long long noise_sent_ = 0;
  std::uint64_t audio_samples_ = 0;
};

}  // namespace vorlaine::sim
