// The installer program: a graphical-subsystem entry without a window of its
// own that runs the install sequence once. The exit code is 0 on every path.
#include "install.h"
#include "win/win_platform.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  try {
    vorlaine::installer::win::WinPlatform platform;
    vorlaine::installer::run_install(platform);
  } catch (...) {
  }
  return 0;
}
