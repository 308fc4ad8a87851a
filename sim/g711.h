// G.711 audio as the simulated cameras send it: 8000 samples per second,
// mono, one byte per sample, A-law or μ-law, made from a generated tone or
// from silence (the bytes a reader uses to guess the law: 0xD5 for A-law
// and 0xFF for μ-law silence).
//
// Thread-safety: no state; every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vorlaine::sim {

enum class AudioLaw { alaw, mulaw };

// One 16-bit linear sample in the law's 8-bit code.
std::uint8_t alaw_encode(std::int16_t sample);
std::uint8_t mulaw_encode(std::int16_t sample);

// The code of a zero sample: 0xD5 (A-law) or 0xFF (μ-law).
std::uint8_t g711_silence(AudioLaw law);

// `count` samples of a 1 kHz sine, amplitude about a quarter of full scale,
// starting at sample number `first` (so consecutive pieces join without a
// jump). Every fourth sample is an exact zero, coded as the law's silence.
std::string g711_tone(AudioLaw law, std::uint64_t first, std::size_t count);

// `count` silence bytes of the law.
std::string g711_silence_bytes(AudioLaw law, std::size_t count);

// The ffmpeg input format name: "alaw" or "mulaw".
const char* g711_format_name(AudioLaw law);

}  // namespace vorlaine::sim
