// A QR code as a PNG image: error-correction level M, the smallest version
// that holds the text, `module_px` pixels per module, a quiet zone of
// `quiet` modules, black on white, one bit per pixel. Thread-safe.
#pragma once

#include <string>

namespace vorlaine {

// Throws std::runtime_error when the text cannot be encoded.
std::string qr_png(const std::string& text, int module_px = 10, int quiet = 4);

}  // namespace vorlaine
