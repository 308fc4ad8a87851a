// The relay tool's pieces on their own: message bodies, the fan-out with its
// header chunk and lag limit, request paths, options and streams files.
#include "tools/relay_config.h"
#include "tools/relay_fanout.h"
#include "tools/relay_handler.h"
#include "tools/relay_upstream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlaine::relay {
namespace {

using namespace std::string_literals;

// Wraps bytes as a shared pointer to a const string, so FanOut can hand one buffer to many queues
// without copying it, as ChunksAreSharedNotCopied checks.
Chunk chunk(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// pop() yields an empty optional once the queue is empty, so this collects every waiting chunk in
// the order it was queued.
std::vector<std::string> drain(ChunkQueue& queue) {
  std::vector<std::string> out;
  while (auto c = queue.pop()) out.push_back(**c);
  return out;
}

TEST(StripWsPayload, OnlyType0x00WithABodyGivesTheBody) {
  struct Case {
    std::string message;
    std::optional<std::string> body;
  };
  // The `s` literals keep embedded NUL bytes in the string's length. Splitting "\x00" from "FLV"
  // and "control" stops the hex escape from swallowing the following hex-digit letters. Bodies
  // keep every byte after the first, including NULs: "\x00\x00\x09" gives "\x00\x09".
  const Case cases[] = {
      {""s, std::nullopt},
      {"\x00"s, std::nullopt},
      {"\x00"
       "FLV\x01"s,
       "FLV\x01"s},
      {"\x00\x00\x09"s, "\x00\x09"s},
      {"\x04"
       "control"s,
       std::nullopt},
      {"\x02other"s, std::nullopt},
      {"\x01"s, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = strip_ws_payload(c.message);
    // Copies the result into an owned string so it compares with the expected optional. The
    // message size is streamed instead of the raw bytes, which may not print.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.body) << c.message.size();
  }
}

// Only the first body starting with "FLV" becomes the header. A client added after that gets the
// header at once, then only chunks published after it joined.
TEST(FanOut, HeaderFirstForEveryClientLateClientsGetOnlyLaterChunks) {
  FanOut fanout;
  auto early = std::make_shared<ChunkQueue>();
  fanout.add(early);
  fanout.publish(chunk("tag0"));  // before any header: passed on, not kept
  fanout.publish(chunk("FLVhead"));
  fanout.publish(chunk("tag1"));
  fanout.publish(chunk("FLVagain"));  // a second "FLV" body does not replace the header
  auto late = std::make_shared<ChunkQueue>();
  fanout.add(late);
  fanout.publish(chunk("tag2"));

  EXPECT_EQ(drain(*early), (std::vector<std::string>{"tag0", "FLVhead", "tag1", "FLVagain", "tag2"}));
  EXPECT_EQ(drain(*late), (std::vector<std::string>{"FLVhead", "tag2"}));
  EXPECT_EQ(*fanout.header(), "FLVhead");

  // After removal, the queue gets nothing more. Removing an absent queue is allowed.
  fanout.remove(late);
  fanout.remove(late);  // twice: nothing happens
  fanout.publish(chunk("tag3"));
  EXPECT_EQ(drain(*late), std::vector<std::string>{});
  EXPECT_EQ(drain(*early), std::vector<std::string>{"tag3"});
}

TEST(FanOut, ChunksAreSharedNotCopied) {
  FanOut fanout;
  auto a = std::make_shared<ChunkQueue>(), b = std::make_shared<ChunkQueue>();
  fanout.add(a);
  fanout.add(b);
  auto body = chunk("FLVx");
  fanout.publish(body);
  EXPECT_EQ(a->pop()->get(), body.get());
  EXPECT_EQ(b->pop()->get(), body.get());
}

// fast pops after each publish, so only slow builds a backlog. Publishing chunk "200" gives slow
// 201 waiting chunks, and it is dropped. The chunk that overflowed is still in its queue, so it
// keeps 0..200 (201 chunks) but never receives "201".
TEST(FanOut, The201stWaitingChunkDropsTheClientWhichKeepsWhatItHolds) {
  FanOut fanout;
  auto slow = std::make_shared<ChunkQueue>(), fast = std::make_shared<ChunkQueue>();
  fanout.add(slow);
  fanout.add(fast);
  for (int i = 0; i < 200; ++i) {
    fanout.publish(chunk(std::to_string(i)));
    fast->pop();
  }
  EXPECT_EQ(fanout.clients(), 2u) << "200 waiting chunks are still allowed";
  fanout.publish(chunk("200"));
  fast->pop();
  EXPECT_EQ(fanout.clients(), 1u);
  fanout.publish(chunk("201"));
  EXPECT_EQ(slow->size(), 201u);
  EXPECT_EQ(**fast->pop(), "201");
}

TEST(FlvStreamName, PathsAndTheirStreams) {
  struct Case {
    const char* target;
    std::optional<std::string> name;
  };
  // A query is cut. Extra slashes around the name are tolerated, but an empty segment before it or
  // a second segment is refused. Percent escapes decode in either case, and %2F yields a slash
  // inside the name. A lone "%" and "+" stay literal. The "/flv" prefix is case-sensitive.
  const Case cases[] = {
      {"/flv/a", "a"},
      {"/flv/a/", "a"},
      {"/flv/a?x=1", "a"},
      {"//flv/a//", "a"},
      {"/flv/%E5%B8%82%E5%9C%BA", "市场"},
      {"/flv/%e5%b8%82%e5%9c%ba", "市场"},
      {"/flv/市场", "市场"},
      {"/flv/a%2Fb", "a/b"},
      {"/flv/100%", "100%"},
      {"/flv/a+b", "a+b"},
      {"/flv", std::nullopt},
      {"/flv/", std::nullopt},
      {"/", std::nullopt},
      {"/flv/a/b", std::nullopt},
      {"/flv//a", std::nullopt},
      {"/other/x", std::nullopt},
      {"/FLV/a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flv_stream_name(c.target), c.name) << c.target;
}

TEST(LoggableUrl, NeverTheQueryAndAtMost120Characters) {
  EXPECT_EQ(loggable_url("wss://relay.test:443/h5player/live?token=secret&x=1"), "wss://relay.test:443/h5player/live");
  EXPECT_EQ(loggable_url("wss://relay.test/live#frag"), "wss://relay.test/live");
  const std::string long_path = "wss://relay.test/" + std::string(200, 'p');
  // The query and fragment are cut first. The remainder is then truncated to 120 characters, so a
  // 217-character path keeps only its first 120.
  EXPECT_EQ(loggable_url(long_path + "?token=secret"), long_path.substr(0, 120));
}

TEST(CommandLine, OptionsAndDefaults) {
  const std::filesystem::path def = "/opt/Vorlaine/data/streams.json";
  struct Case {
    std::vector<std::string> args;
    std::string streams, host;
    unsigned short port;
    long long idle_ms;
  };
  // Options take "--name value" or "--name=value". --idle-end is read in seconds and stored in
  // milliseconds, so 2 becomes 2000. Port 0 is accepted.
  const Case cases[] = {
      {{}, def, "0.0.0.0", 8787, 30000},
      {{"--streams", "/s.json", "--host", "127.0.0.1", "--port", "9000"}, "/s.json", "127.0.0.1", 9000, 30000},
      {{"--streams=/s.json", "--port=0", "--idle-end", "2"}, "/s.json", "0.0.0.0", 0, 2000},
  };
  for (const auto& c : cases) {
    auto o = parse_command_line(c.args, def);
    EXPECT_EQ(o.streams, c.streams);
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.idle_end.count(), c.idle_ms);
  }
  // The default file sits in a "data" directory beside the executable's own directory.
  EXPECT_EQ(default_streams_file("/opt/Vorlaine/server/wss-flv-proxy"), def);

  // Refused: a non-numeric port, a port above 65535, an option without its value, an idle end of
  // zero, an unknown option and a positional argument.
  const std::vector<std::string> bad[] = {{"--port", "x"},     {"--port", "70000"}, {"--port"},
                                          {"--idle-end", "0"}, {"--bogus"},         {"extra"}};
  for (const auto& args : bad) EXPECT_THROW(parse_command_line(args, def), UsageError) << args.front();
}

TEST(StreamsFile, EntriesFallbacksAndRefusals) {
  // The url comes from a non-empty playUrl_wss, otherwise from live_ws. An entry with neither, or
  // with null, is kept with an empty url, and entry order is preserved.
  auto entries = parse_streams(R"([
    {"name": "市场", "playUrl_wss": "wss://a/live?t=1", "live_ws": "wss://b/live"},
    {"name": "door", "playUrl_wss": "", "live_ws": "wss://b/live?t=2"},
    {"name": "yard", "live_ws": "wss://c/live"},
    {"name": "attic", "other": 1},
    {"name": "shed", "playUrl_wss": null}
  ])");
  ASSERT_EQ(entries.size(), 5u);
  const std::pair<const char*, const char*> want[] = {{"市场", "wss://a/live?t=1"},
                                                      {"door", "wss://b/live?t=2"},
                                                      {"yard", "wss://c/live"},
                                                      {"attic", ""},
                                                      {"shed", ""}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i].first);
    EXPECT_EQ(entries[i].url, want[i].second);
  }

  struct Bad {
    const char* text;
    const char* says;
  };
  // Error messages number entries from 1, and each case is matched by a substring of what().
  const Bad bad[] = {
      {"", "not valid JSON"},
      {"[{\"name\": \"a\"", "not valid JSON"},
      {"{\"name\": \"a\"}", "array"},
      {"[{\"name\": \"a\"}, {\"playUrl_wss\": \"wss://x\"}]", "entry 2 has no \"name\""},
      {"[{\"name\": 5}]", "\"name\" is not text"},
      {"[\"a\"]", "entry 1 is not a JSON object"},
  };
  for (const auto& b : bad) {
    try {
      parse_streams(b.text);
      // Reached only when parse_streams returns normally. Any exception type other than
      // StreamsFileError escapes the catch and fails the test.
      ADD_FAILURE() << "accepted: " << b.text;
    } catch (const StreamsFileError& e) {
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vorlaine::relay
