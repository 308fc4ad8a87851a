// The account gateway's reply body as the client reads it: a JSON object
// whose code decides between the "data" member and a refusal.
#include "base/json.h"
#include "fuzz_check.h"
#include "net/errors.h"
#include "varo_api.h"

using namespace vorlaine;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  // The callers tell a refusal from a transport failure; any other exception
  // would escape them as an internal error.
  try {
    Json reply_data = vss_reply_data(body);
    Json reply = Json::parse(body);
    FUZZ_CHECK(reply.is_object());
    FUZZ_CHECK(reply.contains("data") ? reply_data == reply["data"] : reply_data.is_null());
  } catch (const net::Refusal& refusal) {
    // The refusal text reaches the login page inside a JSON answer.
    Json record = Json::object();
    record["message"] = refusal.what();
    (void)dump_compact(record);
  } catch (const net::TransportError&) {
  }
  return 0;
}
