// The Cookie header lookup and the HTTP date parser (If-Modified-Since).
// Input: the cookie name, "\n", the Cookie header; the whole input is also
// read as a date.
#include "fuzz_check.h"
#include "http/cookies.h"

#include <chrono>

using namespace vorlaine::http;

namespace {

bool plain_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || c == ';' || c == '=' || c == '"' || c == ',') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  std::string_view rest = input;
  const std::string_view name = fuzz::take_until(rest, '\n');
  const std::string_view header = rest;

  if (auto value = find_cookie(header, name)) {
    // The value is a piece of the header and never runs into the next cookie.
    FUZZ_CHECK(value->size() <= header.size());
    FUZZ_CHECK(value->find(';') == std::string::npos);
    FUZZ_CHECK(header.find(*value) != std::string_view::npos);
  }
  // What the session cookie is set to is what a later request reads back.
  if (plain_token(name) && plain_token(header) && name != "other") {
    std::string set = set_session_cookie(name, header);
    std::string cookie_header = "other=1; " + set.substr(0, set.find(';'));
    auto back = find_cookie(cookie_header, name);
    FUZZ_CHECK(back && *back == header);
  }

  if (auto when = parse_http_date(input)) {
    // A date the server can write reads back as the same instant.
    using namespace std::chrono;
    const auto secs = duration_cast<seconds>(when->time_since_epoch()).count();
    // Years 1700 to 2200; a leap second at the very end reads as 2201.
    FUZZ_CHECK(secs >= -8520336000LL && secs <= 7289654400LL);
    if (secs < 7289654400LL) {
      auto again = parse_http_date(http_date(*when));
      FUZZ_CHECK(again && *again == *when);
    }
  }
  return 0;
}
