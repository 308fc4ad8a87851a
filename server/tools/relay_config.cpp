/*
 * Turns the relay tool's command line into RelayOptions and its streams file into a list of name
 * and URL entries. parse_command_line walks the arguments once, takes each value from
 * "--name=value" or from the next argument, and checks numbers through parse_number. parse_streams
 * parses the JSON text and checks each entry, and read_streams_file reads the file and puts the
 * path before any error. Every failure becomes a UsageError or a StreamsFileError whose message
 * names the option or the entry at fault.
 */
#include "tools/relay_config.h"

#include "base/fs.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>

namespace vorlaine::relay {

// Goes up two levels: for a program at /opt/x/bin/relay the folder holding it is /opt/x/bin, so
// the result is /opt/x/data/streams.json.
std::filesystem::path default_streams_file(const std::filesystem::path& program) {
  return program.parent_path().parent_path() / "data" / "streams.json";
}

namespace {

// Accepts only plain decimal digits up to `max`: "80x" fails because `end` stops before the text's
// end, and "+80" or " 80" fail because from_chars skips no sign or space for an unsigned type.
// Values too big for unsigned long give result_out_of_range.
unsigned long parse_number(const std::string& option, const std::string& text, unsigned long max) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
    throw UsageError("option " + option + ": invalid value '" + text + "'");
  return value;
}

}  // namespace

RelayOptions parse_command_line(const std::vector<std::string>& args, const std::filesystem::path& default_streams) {
  RelayOptions options;
  options.streams = default_streams;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only options beginning with "--" are split at "=", so "-h=x" stays whole and is rejected as
    // unrecognized; "--host=" gives an empty value, not a missing one.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "-h" || name == "--help") {
      options.help = true;
      continue;
    }
    // The check runs before any value is taken, so an unknown option is reported even when it is
    // the last argument.
    if (name != "--streams" && name != "--host" && name != "--port" && name != "--idle-end")
      throw UsageError("unrecognized argument: " + args[i]);
    // In the separate form the next argument is always consumed, even if it looks like an option:
    // "--host --port" sets the host to "--port".
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError("option " + name + ": expected one argument");
      value = args[++i];
    }
    if (name == "--streams") options.streams = *value;
    else if (name == "--host") options.host = *value;
    else if (name == "--port") options.port = static_cast<unsigned short>(parse_number(name, *value, 65535));
    else {
      // Allowed range is 1 to 86400 seconds; for example "--idle-end 45" stores 45000
      // milliseconds.
      const auto seconds = parse_number(name, *value, 24 * 3600);
      if (seconds == 0) throw UsageError("option " + name + ": must be at least 1 second");
      options.idle_end = std::chrono::seconds(seconds);
    }
  }
  // A repeated option overwrites the earlier value, and -h does not stop the loop, so a bad
  // argument after it still throws.
  return options;
}

std::string usage_text() {
  return "usage: wss-flv-proxy [--streams FILE] [--host HOST] [--port PORT] [--idle-end SECONDS]\n"
         "\n"
         "Serves camera live streams as HTTP-FLV at /flv/<name>.\n"
         "\n"
         "  --streams FILE        JSON array of {\"name\", \"playUrl_wss\" or \"live_ws\"}\n"
         "                        (default: data/streams.json in the install root)\n"
         "  --host HOST           address to listen on (default 0.0.0.0)\n"
         "  --port PORT           port to listen on (default 8787)\n"
         "  --idle-end SECONDS    end a client's answer after this long without data (default 30)\n"
         "\n"
         "Extra CA certificates for the relays' TLS: PEM file named by VARO_CA_FILE.\n";
}

std::vector<StreamEntry> parse_streams(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw StreamsFileError(std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_array()) throw StreamsFileError("expected a JSON array of stream entries");
  // A missing key and a key whose value is not text both give an empty string, so a numeric URL
  // counts as absent.
  auto text_of = [](const nlohmann::json& entry, const char* key) -> std::string {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<StreamEntry> entries;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& entry = doc[i];
    // Entries are numbered from 1 in messages, so doc[0] is "entry 1".
    const std::string where = "entry " + std::to_string(i + 1);
    if (!entry.is_object()) throw StreamsFileError(where + " is not a JSON object");
    auto name = entry.find("name");
    if (name == entry.end()) throw StreamsFileError(where + " has no \"name\"");
    if (!name->is_string()) throw StreamsFileError(where + ": \"name\" is not text");
    StreamEntry e{name->get<std::string>(), text_of(entry, "playUrl_wss")};
    // An empty "playUrl_wss" falls through to "live_ws"; an entry with neither is still returned,
    // with an empty url.
    if (e.url.empty()) e.url = text_of(entry, "live_ws");
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<StreamEntry> read_streams_file(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    // Any exception from read_file is turned into a StreamsFileError, so callers catch one type.
    throw StreamsFileError("cannot read " + path.string() + ": " + e.what());
  }
  try {
    return parse_streams(text);
  } catch (const StreamsFileError& e) {
    // The path goes before the entry text, e.g. "streams.json: entry 3 has no \"name\"".
    throw StreamsFileError(path.string() + ": " + e.what());
  }
}

}  // namespace vorlaine::relay
