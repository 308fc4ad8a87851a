// Addresses from the vendor's replies (relay and API addresses) split into
// scheme, host, port and target.
#include "fuzz_check.h"
#include "net/url.h"

#include <stdexcept>

using namespace vorlaine::net;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Url url;
  try {
    url = parse_url(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  FUZZ_CHECK(url.scheme == "https" || url.scheme == "http" || url.scheme == "wss" || url.scheme == "ws");
  FUZZ_CHECK(!url.host.empty() && url.port != 0);
  FUZZ_CHECK(url.target.starts_with("/") && url.target.find('#') == std::string::npos);
  // What a connection is made of reads back as the same address.
  if (url.host.find_first_of("[]") == std::string::npos) {
    Url again = parse_url(url.scheme + "://" + url.host_header() + url.target);
    FUZZ_CHECK(again.scheme == url.scheme && again.host == url.host && again.port == url.port &&
               again.target == url.target);
  }
  (void)is_ip_literal(url.host);
  return 0;
}
