// The camera cloud's addresses and keys. They are settings, never constants in
// the code: each is read from its environment variable, else from the member
// of the same name in lower case without "VARO_" in vendor.json in the data
// folder (VARO_APP_KEY -> "app_key").
//
// A missing value is not an error until a call needs it: require() then throws
// MissingSetting with a text that names the setting and where to put it.
//
// Thread-safety: a loaded VendorConfig is a plain value; copies may be read
// on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vorlaine {

class MissingSetting : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VendorConfig {
  std::string gateway_base;      // VARO_GATEWAY_BASE: "https://host" of the account gateway
  std::string app_key;           // VARO_APP_KEY
  std::string app_secret;        // VARO_APP_SECRET
  std::string webplayer_base;    // VARO_WEBPLAYER_BASE: "https://host" of the WebPlayer open API
  std::string product_key;       // VARO_PRODUCT_KEY
  std::string webplayer_secret;  // VARO_WEBPLAYER_SECRET: the signing salt
  std::string ca_file;           // VARO_CA_FILE: extra trusted CA certificates (PEM), optional
  std::string ffmpeg;            // VARO_FFMPEG: the ffmpeg program, optional
  // VARO_PLAYER_SCRIPT_URL: the vendor's WebPlayer browser script, loaded by
  // the live page; optional (without it the page has no player).
  std::string player_script_url;
  // Limit on connecting, sending and each wait for reply data; not read from
  // the environment (tests shorten it).
  std::chrono::milliseconds timeout{30000};
  // Why vendor.json could not be read, "" when it was read or is absent.
  std::string file_problem;

  // Environment first, else data_dir/vendor.json. Never throws: an unreadable
  // file is noted in file_problem and mentioned by require().
  static VendorConfig load(const std::filesystem::path& data_dir);

  // `value` when not empty, else throws MissingSetting naming `env_name`.
  const std::string& require(const std::string& value, const char* env_name) const;
};

}  // namespace vorlaine
