// The WebPlayer API's reply body as the client reads it (wrapped or plain),
// then used the way the client uses replies: as the device and relay records
// of a camera's live address.
#include "base/json.h"
#include "fuzz_check.h"
#include "net/errors.h"
#include "webplayer_api.h"

using namespace vorlaine;

namespace {

WebPlayerClient& client() {
  static WebPlayerClient* c = [] {
    VendorConfig config;
    config.product_key = "product";
    return new WebPlayerClient(config, "sd-token");
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  Json reply;
  try {
    reply = webplayer_reply_object(body);
  } catch (const net::TransportError&) {
    return 0;
  }
  FUZZ_CHECK(reply.is_object());

  // The reply itself, its "data" and the first device of a list all stand
  // in for records; the address is built without failing whatever they hold.
  const Json none = Json::object();
  const Json* records[] = {&reply, &none, &none};
  if (auto it = reply.find("data"); it != reply.end()) {
    records[1] = &*it;
    if (it->is_object())
      if (auto list = it->find("devicelist"); list != it->end() && list->is_array() && !list->empty())
        records[2] = &list->front();
  }
  for (const Json* device : records) {
    for (const Json* relay : records) {
      const std::string url = client().build_play_url(*device, *relay, 0.25, 1700000000000);
      // The query is form-encoded: printable ASCII without blanks.
      const auto query = url.find("/h5player/live?");
      FUZZ_CHECK(query != std::string::npos);
      for (std::size_t i = query; i < url.size(); ++i) FUZZ_CHECK(url[i] > ' ' && url[i] < 0x7f);
    }
  }
  return 0;
}
