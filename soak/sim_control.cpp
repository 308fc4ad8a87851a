/*
 * Sends control requests to the simulator over HTTPS using the given CA file and a 20 s limit. A
 * non-null body is sent as JSON, and any reply other than 200 becomes an exception that carries
 * the reply body.
 */
#include "sim_control.h"

#include <stdexcept>

namespace vorlaine::soak {

SimControl::SimControl(std::string base_url, const std::string& ca_file)
    : base_(std::move(base_url)), client_(net::HttpsOptions{ca_file, std::chrono::seconds(20), 4}) {}

Json SimControl::call(const std::string& method, const std::string& path, const Json& body) {
  net::HeaderList headers;
  std::string text;
  // A null body sends neither a body nor a Content-Type.
  if (!body.is_null()) {
    headers.emplace_back("Content-Type", "application/json");
    text = body.dump();
  }
  auto reply = client_.request(method, base_ + path, headers, text);
  if (reply.status != 200) throw std::runtime_error(method + " " + path + " answered " + std::to_string(reply.status) + ": " + reply.body);
  Json j = Json::parse(reply.body, nullptr, false);
  // A 200 reply that is not JSON comes back as null.
  return j.is_discarded() ? Json() : j;
}

}  // namespace vorlaine::soak
