/*
 * Encodes text as a QR code with libqrencode and writes it as a one-bit grayscale PNG into a
 * string through libpng's custom write callbacks. Each row is built bit by bit from the module
 * grid, with the quiet zone left white.
 */
#include "qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace vorlaine {
namespace {
// libpng write callback: appends each block of encoded bytes to the std::string given as the io
// pointer.
void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
void no_flush(png_structp) {}
}  // namespace

std::string qr_png(const std::string& text, int module_px, int quiet) {
  // Version 0 asks for the smallest version that holds the text.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) throw std::runtime_error("cannot encode the QR code");
  const int modules = code->width;
  // Side in pixels: 21 modules, quiet 4 and 10 px give (21 + 8) × 10 = 290, stored as (290 + 7) /
  // 8 = 37 bytes per row.
  const int size = (modules + 2 * quiet) * module_px;

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("cannot make the QR image");
  }
  std::vector<png_byte> row(static_cast<size_t>((size + 7) / 8));
  // libpng jumps back here on a write error; the structs are freed before throwing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("cannot write the QR image");
  }
  png_set_write_fn(png, &out, append, no_flush);
  // One bit per pixel, 0 = black, 1 = white.
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    const int my = y / module_px - quiet;
    std::fill(row.begin(), row.end(), 0xFF);
    for (int x = 0; x < size; ++x) {
      const int mx = x / module_px - quiet;
      // Bit 0 of each qrencode module byte marks a dark module; quiet-zone pixels map outside
      // 0..modules-1 and stay white.
      const bool dark = my >= 0 && my < modules && mx >= 0 && mx < modules && (code->data[my * modules + mx] & 1);
      // Clears the pixel's bit, most significant first: x = 45 sits in byte 5 under mask 0x04.
      if (dark) row[static_cast<size_t>(x / 8)] &= static_cast<png_byte>(~(0x80 >> (x % 8)));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace vorlaine
