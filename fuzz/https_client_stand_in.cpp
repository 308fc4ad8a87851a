// The cloud clients' HTTPS client without a network: the targets feed reply
// bodies to the parsing directly, so a request here is a fault of the target.
// Stands in for server/net/https_client.cpp, which (with TLS) is the slowest
// part of the fuzz build.
#include "fuzz_check.h"
#include "net/https_client.h"

namespace vorlaine::net {

struct HttpsClient::Connection {};

HttpsClient::HttpsClient(HttpsOptions options) : options_(std::move(options)) {}
HttpsClient::~HttpsClient() = default;

HttpsReply HttpsClient::request(const std::string&, const std::string&, const HeaderList&, const std::string&) {
  FUZZ_CHECK(!"a fuzz target sent a request");
  return {};
}

}  // namespace vorlaine::net
