/*
 * Produces, on demand, the relay messages of one synthetic camera. For the standard variant, the
 * constructor splits ffmpeg's FLV file into a header chunk and the tags that loop. next() pops
 * from a queue that fill() tops up one step at a time: the header chunk first, then one frame step
 * per call. add_media counts media messages to place the second file start, and fill adds a noise
 * message after every noise_every steps.
 */
#include "sim/camera_stream.h"

#include "sim/private_flv.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vorlaine::sim {
namespace {

std::uint32_t read_be(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// FLV keeps the low 24 bits of the timestamp at bytes 4 to 6 and its top 8 bits at byte 7; retimed
// writes the same layout.
std::uint32_t tag_timestamp(std::string_view tag) {
  return read_be(tag, 4, 3) | (static_cast<std::uint32_t>(static_cast<unsigned char>(tag[7])) << 24);
}

std::string retimed(std::string_view tag, std::uint32_t ts) {
  std::string out(tag);
  out[4] = static_cast<char>((ts >> 16) & 0xFF);
  out[5] = static_cast<char>((ts >> 8) & 0xFF);
  out[6] = static_cast<char>(ts & 0xFF);
  out[7] = static_cast<char>((ts >> 24) & 0xFF);
  return out;
}

// Script data, or an AVC or AAC sequence header: what a reader needs before the first frame.
bool is_setup_tag(std::string_view tag) {
  const auto type = static_cast<unsigned char>(tag[0]);
  if (type == 18) return true;
  if (tag.size() < flv::kTagHeaderSize + 2) return false;
  const auto b0 = static_cast<unsigned char>(tag[flv::kTagHeaderSize]);
  const auto b1 = static_cast<unsigned char>(tag[flv::kTagHeaderSize + 1]);
  if (type == 9) return (b0 & 0x0F) == 7 && b1 == 0;
  if (type == 8) return (b0 >> 4) == 10 && b1 == 0;
  return false;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string RelayMessage::wire() const {
  switch (kind) {
    case Kind::media: return std::string(1, '\0') + payload;
    case Kind::text: return payload;
    case Kind::empty: return "";
    case Kind::lone_media: return std::string(1, '\0');
    case Kind::control: return std::string(1, '\x04') + payload;
    case Kind::other: return std::string(1, '\x02') + payload;
  }
  return "";
}

CameraStream::CameraStream(const CameraProfile& profile, const StreamShape& shape,
                           const std::filesystem::path& media_cache)
    : profile_(profile), shape_(shape) {
  if (!profile_.standard_flv) {
    hevc_ = hevc_test_clip(profile_.clip, media_cache);
    return;
  }
  flv_ = standard_flv_clip(profile_.clip, media_cache);
  std::string_view file(*flv_);
  if (file.size() < flv::kFileStartSize || !file.starts_with("FLV"))
    throw std::runtime_error("ffmpeg's FLV test clip has no FLV start");
  std::size_t at = flv::kFileStartSize;
  bool setup = true;
  std::uint32_t last_ts = 0;
  while (at + flv::kTagHeaderSize <= file.size()) {
    // A tag is its header, the data size read from the 24 bits after the type byte, and the 4-byte
    // size of the previous tag that follows it.
    const std::size_t whole = flv::kTagHeaderSize + read_be(file, at + 1, 3) + 4;
    if (at + whole > file.size()) break;  // a cut-off tag ends the clip
    std::string_view tag = file.substr(at, whole);
    // Only the unbroken run of setup tags at the start forms the header; a sequence header that
    // comes after the first frame stays in the loop.
    setup = setup && is_setup_tag(tag);
    if (setup) {
      flv_header_.append(tag);
    } else {
      flv_tags_.push_back(tag);
      last_ts = std::max(last_ts, tag_timestamp(tag));
    }
    at += whole;
  }
  if (flv_tags_.empty()) throw std::runtime_error("ffmpeg's FLV test clip has no media tags");
  // The file start goes in front only now, because the loop above appended nothing but tags to
  // flv_header_.
  flv_header_.insert(0, file.substr(0, flv::kFileStartSize));
  // The loop length reaches one frame past the last tag, so the next pass does not reuse its time:
  // a last tag at 9960 ms at 25 fps gives 10000.
  flv_loop_ms_ = last_ts + 1000 / std::max(1, profile_.clip.fps);
}

RelayMessage CameraStream::next() {
  while (pending_.empty()) fill();
  RelayMessage m = std::move(pending_.front());
  pending_.pop_front();
  return m;
}

void CameraStream::add_media(std::string body, std::int64_t due_ms) {
  ++media_messages_;
  pending_.push_back(RelayMessage{RelayMessage::Kind::media, std::move(body), due_ms});
  // The counter is at least 1 here, so -1 never matches. The restart also counts as a media
  // message and is due with the body before it.
  if (media_messages_ == shape_.second_start_after) {
    std::string restart = profile_.standard_flv ? flv_header_ : private_header(static_cast<std::uint32_t>(due_ms));
    ++media_messages_;
    pending_.push_back(RelayMessage{RelayMessage::Kind::media, std::move(restart), due_ms});
  }
}

void CameraStream::add_noise(std::int64_t due_ms) {
  using Kind = RelayMessage::Kind;
  static constexpr Kind kinds[] = {Kind::text, Kind::empty, Kind::lone_media, Kind::control, Kind::other};
  // The five kinds take turns, so the sixth noise message is text again, with seq 5.
  const Kind kind = kinds[noise_sent_ % 5];
  std::string payload;
  if (kind == Kind::text) payload = "{\"type\":\"heartbeat\",\"seq\":" + std::to_string(noise_sent_) + "}";
  if (kind == Kind::control) payload = std::string("\x00\x01\x02\x03", 4);
  if (kind == Kind::other) payload = "relay-stats";
  ++noise_sent_;
  pending_.push_back(RelayMessage{kind, std::move(payload), due_ms});
}

std::string CameraStream::private_header(std::uint32_t ts) const {
  const ClipSpec& c = hevc_->spec;
  return flv_file_start() + flv_tag(flv::kCustomTag, ts, video_sps_message(hevc_->sps, c.width, c.height, c.fps));
}

void CameraStream::fill() {
  if (!header_sent_) {
    header_sent_ = true;
    std::string header = profile_.standard_flv ? flv_header_ : private_header(0);
    if (!shape_.file_start) header.erase(0, flv::kFileStartSize);
    if (!header.empty()) add_media(std::move(header), 0);
    return;
  }
  if (profile_.standard_flv) standard_step();
  else private_step();
  ++step_;
  // step_ is counted before the check, so with noise_every 25 the first noise follows step 25. It
  // takes the due time of that step's last message, which exists because each step adds at least
  // one.
  if (shape_.noise_every > 0 && step_ % shape_.noise_every == 0) add_noise(pending_.back().due_ms);
}

void CameraStream::private_step() {
  const int fps = std::max(1, hevc_->spec.fps);
  // Step 3 at 25 fps is due at 120 ms; the frame and its audio share that time.
  const auto ts = static_cast<std::uint32_t>(step_ * 1000 / fps);
  const AccessUnit& unit = hevc_->units[step_ % hevc_->units.size()];

  static constexpr StartCode kLeading[] = {StartCode::four, StartCode::three, StartCode::none};
  const std::string json = frame_json(unit.key, now_ms(), step_ % 7 == 3);
  std::string video = flv_tag(flv::kVideoTag, ts, video_tag_body(json, annex_b(unit, kLeading[step_ % 3])));

  std::string audio;
  if (profile_.audio != AudioContent::none) {
    const std::size_t samples = 8000 / fps;  // 320 bytes at 25 frames per second
    std::string g711 = profile_.audio == AudioContent::tone ? g711_tone(profile_.law, audio_samples_, samples)
                                                            : g711_silence_bytes(profile_.law, samples);
    // The running sample count keeps the tone continuous across steps.
    audio_samples_ += samples;
    audio = flv_tag(flv::kAudioTag, ts, g711);
  }
  if (audio.empty()) {
    add_media(std::move(video), ts);
  } else if (step_ % 5 == 4) {
    add_media(audio + video, ts);
  } else {
    add_media(std::move(audio), ts);
    add_media(std::move(video), ts);
  }
}

void CameraStream::standard_step() {
  const auto n = static_cast<long long>(flv_tags_.size());
  std::string_view tag = flv_tags_[step_ % n];
  // With 100 tags, step 250 sends tag 50 on its third pass, shifted by twice flv_loop_ms_.
  const auto ts = static_cast<std::uint32_t>(tag_timestamp(tag) + (step_ / n) * flv_loop_ms_);
  add_media(retimed(tag, ts), ts);
}

}  // namespace vorlaine::sim
