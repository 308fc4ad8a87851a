/*
 * Builds the byte layouts of the cameras' private FLV stream from one big-endian writer, put_be. A
 * stream is flv_file_start once, then one flv_tag per payload. The payloads are a video body (JSON
 * prefix plus frame), the percent-encoded or plain frame JSON, or the SPS message. Each tag ends
 * with its own previous-tag-size, so tags can simply be concatenated.
 */
#include "sim/private_flv.h"

#include "base/json.h"

#include <cctype>
#include <stdexcept>

namespace vorlaine::sim {
namespace {

void put_be(std::string& out, std::uint32_t value, int bytes) {
  // Bits above the width are dropped: put_be(out, 0x0102, 3) writes 00 01 02.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::string hex_of(std::string_view bytes) {
  // Two lowercase digits per byte, e.g. 0x4E becomes "4e".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::string percent_encode_all(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only letters and digits pass through; {"sync" becomes %7B%22sync%22.
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string flv_file_start() {
  std::string out = "FLV";
  out.push_back(1);     // version
  out.push_back(0x05);  // audio and video present
  put_be(out, 9, 4);    // header length
  put_be(out, 0, 4);    // previous tag size of the (absent) tag 0
  return out;
}

std::string flv_tag(std::uint8_t type, std::uint32_t timestamp_ms, std::string_view body) {
  // The size field is 3 bytes, so 2^24 bytes or more cannot be written.
  if (body.size() >= (1u << 24)) throw std::length_error("FLV tag body too large");
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(flv::kTagHeaderSize + body.size() + 4);
  out.push_back(static_cast<char>(type));
  put_be(out, size, 3);
  put_be(out, timestamp_ms & 0xFFFFFF, 3);
  // For 0x01234567 the tag holds 23 45 67, then the extended byte 01.
  out.push_back(static_cast<char>((timestamp_ms >> 24) & 0xFF));
  put_be(out, 0, 3);  // stream id
  out.append(body);
  // For a body of 100 bytes this writes 111.
  put_be(out, flv::kTagHeaderSize + size, 4);
  return out;
}

std::string video_tag_body(std::string_view json, std::string_view frame) {
  std::string out;
  out.reserve(8 + json.size() + frame.size());
  put_be(out, static_cast<std::uint32_t>(json.size()), 4);
  out.append(json);
  put_be(out, static_cast<std::uint32_t>(frame.size()), 4);
  out.append(frame);
  return out;
}

std::string frame_json(bool key_frame, std::int64_t ipcam_time_ms, bool percent_encoded) {
  std::string text = "{\"sync\":" + std::string(key_frame ? "1" : "0") + ",\"ipcamTime\":" +
                     std::to_string(ipcam_time_ms) + "}";
  return percent_encoded ? percent_encode_all(text) : text;
}

std::string video_sps_message(std::string_view sps, int width, int height, int fps) {
  Json message = Json::object();
  message["videoSPS"] = hex_of(sps);
  message["codec"] = "hevc";
  message["width"] = width;
  message["height"] = height;
  message["fps"] = fps;
  return dump_compact(message);
}

}  // namespace vorlaine::sim
