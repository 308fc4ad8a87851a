// The relay tool's streams file: a JSON array of {"name", "playUrl_wss" or "live_ws"}.
#include "fuzz_check.h"
#include "tools/relay_config.h"

#include <nlohmann/json.hpp>

using namespace vorlaine::relay;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  std::vector<StreamEntry> entries;
  try {
    entries = parse_streams(text);
  } catch (const StreamsFileError& e) {
    FUZZ_CHECK(*e.what() != '\0');
    return 0;
  }
  // One entry per array element, in order, named as in the file.
  const auto doc = nlohmann::json::parse(text);
  auto text_of = [](const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  FUZZ_CHECK(doc.is_array() && doc.size() == entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(doc[i]["name"] == entries[i].name);
    const std::string wss = text_of(doc[i], "playUrl_wss");
    FUZZ_CHECK(entries[i].url == (wss.empty() ? text_of(doc[i], "live_ws") : wss));
  }
  return 0;
}
