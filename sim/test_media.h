// Real media for the simulated cameras, made by ffmpeg from a test pattern:
// an HEVC clip (libx265, Annex-B) split into access units, and a standard
// FLV clip (H.264 and AAC) for clients that expect plain FLV. Each clip is
// encoded once per process and spec; when a cache folder is given, the
// encoded file is kept there and reused by later processes.
//
// ffmpeg is $VARO_FFMPEG when set, else the one on PATH.
//
// Thread-safety: thread-safe; concurrent first calls for one spec encode
// once. The returned clips are immutable and may be shared freely.
#pragma once

#include "sim/hevc_units.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorlaine::sim {

struct ClipSpec {
  int width = 320;
  int height = 240;
  int fps = 25;
  int seconds = 2;  // the clip loops, so a short one will do
  int keyint = 25;  // frames from one key frame to the next
  int kbit = 0;     // video bitrate in kbit/s; 0 leaves it to the encoder
  std::string key() const;  // names the cached file
};

struct HevcClip {
  ClipSpec spec;
  std::string stream;             // the encoder's Annex-B output, as written
  std::vector<AccessUnit> units;  // in decoding order (no B-frames: also display order)
  std::string vps, sps, pps;      // the first parameter sets, without start codes
};

// Throws std::runtime_error (with ffmpeg's last output) when encoding fails.
std::shared_ptr<const HevcClip> hevc_test_clip(const ClipSpec& spec = {}, const std::filesystem::path& cache_dir = {});

// The bytes of an FLV file with H.264 video and AAC audio (a 1 kHz tone),
// without duration and file size in its metadata. Throws like hevc_test_clip.
std::shared_ptr<const std::string> standard_flv_clip(const ClipSpec& spec = {},
                                                     const std::filesystem::path& cache_dir = {});

}  // namespace vorlaine::sim
