// The relay tool's request target: /flv/<name> with percent escapes, through
// the handler (answers recorded by relay_exchange_stand_in.cpp), and the
// media body of a live stream message.
#include "fuzz_check.h"
#include "relay_exchange_stand_in.h"
#include "tools/relay_fanout.h"
#include "tools/relay_handler.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

using namespace vorlaine;
using namespace vorlaine::relay;

namespace {

std::string escape_all(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  // Any name, fully escaped, comes back out of its path.
  if (!input.empty()) {
    auto name = flv_stream_name("/flv/" + escape_all(input) + "?t=1");
    FUZZ_CHECK(name && *name == input);
  }
  if (auto name = flv_stream_name(input)) {
    FUZZ_CHECK(name->size() <= input.size());
    FUZZ_CHECK(input.find("flv") != std::string_view::npos);
  }

  static boost::asio::io_context ioc;
  static boost::asio::ip::tcp::socket socket(ioc);
  static const auto streams = [] {
    auto map = std::make_shared<StreamMap>();
    (*map)["cam"] = std::make_shared<FanOut>();
    (*map)["\xE5\xB8\x82\xE5\x9C\xBA"] = std::make_shared<FanOut>();  // 市场
    (*map)["cam"]->publish(std::make_shared<const std::string>("FLV\x01"));
    return std::shared_ptr<const StreamMap>(map);
  }();
  static const HttpHandler handler = make_handler(streams, {std::chrono::milliseconds(1)});

  fuzz::relay_answer() = {};
  HttpExchange exchange(ioc, socket, "127.0.0.1:1", "GET", std::string(input), "GET x HTTP/1.0", std::chrono::milliseconds(1));
  handler(exchange);
  const auto& answer = fuzz::relay_answer();
  FUZZ_CHECK(answer.begins == 1);
  FUZZ_CHECK(answer.status == 200 || answer.status == 404);
  // An answer that names the camera back is always valid UTF-8.
  if (answer.status == 404) FUZZ_CHECK(fuzz::is_utf8(answer.body));

  if (auto media = strip_ws_payload(input)) {
    FUZZ_CHECK(!media->empty() && media->data() == input.data() + 1 && media->size() == input.size() - 1);
  }
  return 0;
}
