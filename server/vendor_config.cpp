/*
 * Fills a VendorConfig field by field through one table that pairs each environment name with the
 * member it sets, reading the environment first and vendor.json second, and builds the error text
 * for settings that are needed but empty.
 */
#include "vendor_config.h"

#include "base/fs.h"
#include "base/json.h"

#include <cstdlib>
#include <utility>

namespace vorlaine {
namespace {
struct Field {
  const char* env_name;
  std::string VendorConfig::*member;
};

constexpr Field kFields[] = {
    {"VARO_GATEWAY_BASE", &VendorConfig::gateway_base},
    {"VARO_APP_KEY", &VendorConfig::app_key},
    {"VARO_APP_SECRET", &VendorConfig::app_secret},
    {"VARO_WEBPLAYER_BASE", &VendorConfig::webplayer_base},
    {"VARO_PRODUCT_KEY", &VendorConfig::product_key},
    {"VARO_WEBPLAYER_SECRET", &VendorConfig::webplayer_secret},
    {"VARO_CA_FILE", &VendorConfig::ca_file},
    {"VARO_FFMPEG", &VendorConfig::ffmpeg},
    {"VARO_PLAYER_SCRIPT_URL", &VendorConfig::player_script_url},
};

// Drops the first five characters, so every name in kFields must start with "VARO_";
// VARO_WEBPLAYER_SECRET becomes "webplayer_secret".
std::string file_key(const char* env_name) {
  std::string key(env_name + 5);  // drop "VARO_"
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}
}  // namespace

VendorConfig VendorConfig::load(const std::filesystem::path& data_dir) {
  VendorConfig config;
  Json file = Json::object();
  const auto path = data_dir / "vendor.json";
  std::error_code ec;
  // exists gets an error code, so a folder that cannot be checked counts as no file. A file that
  // fails to parse, or is not an object, is replaced by an empty object and the reason is kept.
  if (!data_dir.empty() && std::filesystem::exists(path, ec)) {
    try {
      file = Json::parse(read_file(path));
      if (!file.is_object()) {
        config.file_problem = "vendor.json is not a JSON object";
        file = Json::object();
      }
    } catch (const std::exception& e) {
      config.file_problem = std::string("vendor.json cannot be read: ") + e.what();
      file = Json::object();
    }
  }
  for (const auto& field : kFields) {
    const char* env = std::getenv(field.env_name);
    // An empty environment variable counts as unset and falls back to the file. A file member that
    // is not a string is ignored, leaving the field empty.
    if (env && *env) {
      config.*field.member = env;
      continue;
    }
    auto it = file.find(file_key(field.env_name));
    if (it != file.end() && it->is_string()) config.*field.member = it->get<std::string>();
  }
  return config;
}

const std::string& VendorConfig::require(const std::string& value, const char* env_name) const {
  if (!value.empty()) return value;
  std::string text = "camera cloud setting " + std::string(env_name) + " is not set: set the environment variable or \"" +
                     file_key(env_name) + "\" in vendor.json in the data folder";
  if (!file_problem.empty()) text += " (" + file_problem + ")";
  throw MissingSetting(text);
}

}  // namespace vorlaine
