/*
 * Encodes 16-bit linear samples into G.711 A-law or μ-law bytes and builds tone or silence byte
 * strings from them. Both encoders share segment_of, which picks the exponent for a magnitude.
 * g711_tone cycles a fixed eight-sample sine table, so pieces requested with consecutive `first`
 * values line up.
 */
#include "sim/g711.h"

#include <array>
#include <cmath>
#include <numbers>

namespace vorlaine::sim {
namespace {

// Segment number of a magnitude: 0 below 0x100, then one per doubling.
int segment_of(int magnitude) {
  int segment = 0;
  // Example: 768 (0x300) passes the limits 0xFF and 0x1FF but not 0x3FF, giving segment 2. Any
  // magnitude above 0x3FFF stops at 7.
  for (int limit = 0xFF; magnitude > limit && segment < 7; limit = (limit << 1) | 1) ++segment;
  return segment;
}

}  // namespace

std::uint8_t alaw_encode(std::int16_t sample) {
  int value = sample;
  // Positive values carry the sign bit; A-law then inverts every other bit (0x55).
  std::uint8_t mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    // Subtracting one keeps -32768 in range as 32767.
    value = -value - 1;
  }
  const int segment = segment_of(value);
  const int mantissa = segment == 0 ? (value >> 4) & 0x0F : (value >> (segment + 3)) & 0x0F;
  return static_cast<std::uint8_t>(((segment << 4) | mantissa) ^ mask);
}

std::uint8_t mulaw_encode(std::int16_t sample) {
  constexpr int kBias = 0x84;
  constexpr int kClip = 32635;
  int value = sample;
  int sign = 0;
  if (value < 0) {
    sign = 0x80;
    value = -value;
  }
  if (value > kClip) value = kClip;
  // Example: sample 0 becomes 132, which is segment 0 with mantissa (132 >> 3) & 0x0F = 0. The
  // complement ~0 then gives 0xFF, the μ-law silence.
  value += kBias;
  const int segment = segment_of(value);
  const int mantissa = (value >> (segment + 3)) & 0x0F;
  return static_cast<std::uint8_t>(~(sign | (segment << 4) | mantissa));
}

std::uint8_t g711_silence(AudioLaw law) { return law == AudioLaw::alaw ? 0xD5 : 0xFF; }

std::string g711_tone(AudioLaw law, std::uint64_t first, std::size_t count) {
  // 1 kHz at 8 kHz: eight samples per period, two of them exact zeros.
  static const std::array<std::int16_t, 8> period = [] {
    std::array<std::int16_t, 8> p{};
    // The rounded values are 0, 5657, 8000, 5657, 0, -5657, -8000, -5657.
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(i * std::numbers::pi / 4)));
    return p;
  }();
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // Indexing by the absolute sample number modulo 8 keeps the phase continuous across calls.
    const std::int16_t s = period[(first + i) % 8];
    out[i] = static_cast<char>(law == AudioLaw::alaw ? alaw_encode(s) : mulaw_encode(s));
  }
  return out;
}

std::string g711_silence_bytes(AudioLaw law, std::size_t count) {
  return std::string(count, static_cast<char>(g711_silence(law)));
}

const char* g711_format_name(AudioLaw law) { return law == AudioLaw::alaw ? "alaw" : "mulaw"; }

}  // namespace vorlaine::sim
