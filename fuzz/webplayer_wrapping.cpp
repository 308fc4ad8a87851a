// Unwrapping the WebPlayer API's "_paramStr_" text: noise, Base64, escapes
// and the rotation. Any text either unwraps or is refused with
// std::invalid_argument; wrapping any ASCII text and unwrapping it gives it back.
#include "base/utf16.h"
#include "fuzz_check.h"
#include "webplayer_api.h"

#include <stdexcept>

using vorlaine::WebPlayerClient;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  try {
    const std::string plain = WebPlayerClient::decompile_param(text);
    FUZZ_CHECK(fuzz::is_utf8(plain));
  } catch (const std::invalid_argument&) {
  }

  // What the service sends is ASCII (non-ASCII goes as \u escapes).
  std::string ascii(text);
  for (auto& c : ascii) c = static_cast<char>(c & 0x7f);
  const double noise = size ? data[0] / 256.0 : 0.0;
  const std::string wrapped = WebPlayerClient::compile_param(ascii, noise);
  FUZZ_CHECK(WebPlayerClient::decompile_param(wrapped) == ascii);
  return 0;
}
