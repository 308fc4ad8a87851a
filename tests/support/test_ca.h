// Certificates made at test time with OpenSSL: a CA of its own and a server
// certificate that it signs, written as PEM files into a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorlaine::testing {

struct TestPki {
  std::filesystem::path ca_cert;    // the CA certificate a client must trust
  std::filesystem::path leaf_cert;  // the server certificate
  std::filesystem::path leaf_key;   // its private key
};

// A new CA named `name` and a server certificate for the given DNS names and
// IP addresses (127.0.0.1 and localhost by default), under `dir`/`name`.
// Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& name = "test-ca",
                      const std::vector<std::string>& dns_names = {"localhost"},
                      const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace vorlaine::testing
