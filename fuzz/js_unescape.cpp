// The JavaScript unescape() of wrapped replies: %uXXXX, %XX and UTF-8 text.
#include "fuzz_check.h"
#include "webplayer_api.h"

#include <stdexcept>

using vorlaine::WebPlayerClient;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  try {
    const std::u16string units = WebPlayerClient::js_unescape(text);
    // No escape and no UTF-8 character yields more units than it has bytes.
    FUZZ_CHECK(units.size() <= text.size());
  } catch (const std::invalid_argument&) {
  }

  // escape() then unescape() gives every byte back as the unit of that value.
  const std::u16string back = WebPlayerClient::js_unescape(WebPlayerClient::js_escape(text));
  FUZZ_CHECK(back.size() == text.size());
  for (std::size_t i = 0; i < text.size(); ++i) FUZZ_CHECK(back[i] == static_cast<unsigned char>(text[i]));
  return 0;
}
