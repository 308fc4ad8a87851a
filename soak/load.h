// What browsers would do meanwhile: playback conversions of recorded
// segments (several at once, sometimes forced, sometimes of the segment being
// written) and live preview viewers, each for a few seconds. After every
// restart and login, a sweep opens the preview of every selected camera once,
// so that the preview connections the service keeps per camera exist before
// the resource samples that count as the baseline.
#pragma once

#include "common.h"

#include <atomic>
#include <thread>

namespace vorlaine::soak {

class Load {
 public:
  Load(Shared& shared, Tally& tally, Random& random, double scale);
  ~Load();
  void start();
  void stop();

 private:
  void conversions();
  void previews();
  void convert_one(const std::string& root, const std::string& rel, bool force);
  void view_one(const std::string& device, double seconds);

  Shared& shared_;
  Tally& tally_;
  Random& random_;
  double scale_;
  std::atomic<bool> stop_{false};
  std::thread conversions_, previews_;
};

}  // namespace vorlaine::soak
