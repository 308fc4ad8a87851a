// The simulated live relay and its synthetic camera: the stream is valid FLV
// of the private variant, its HEVC decodes with real ffmpeg, its G.711 is
// real A-law and μ-law, and a real WSS client over loopback TLS sees the
// header chunk first, every message kind, and each fault as described.
#include "flv_proxy.h"
#include "net/errors.h"
#include "net/tls_context.h"
#include "net/ws_client.h"
#include "sim/camera_stream.h"
#include "sim/g711.h"
#include "sim/live_relay.h"
#include "sim/private_flv.h"
#include "sim/tool_process.h"
#include "support/server_process.h"
#include "support/test_ca.h"
#include "base/fs.h"
#include "webplayer_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <map>
#include <numbers>
#include <set>

namespace vorlaine {
namespace {

using namespace std::chrono_literals;
using sim::LiveFault;
using sim::LiveFaultKind;
using sim::RelayMessage;

// Sent as the Origin header and set as the relay's expected origin in options().
constexpr const char* kOrigin = "https://gateway.sim.test";
constexpr const char* kProductKey = "5e1f0c3a-9b2";
// The only token the relay's hello check accepts, as set in options().
constexpr const char* kToken = "sd-good";
constexpr const char* kLiving = "xxxxS_0a1b2c3d4e5f";
constexpr const char* kDoor = "xxxxS_00ff00ff00ff";
// The relay's device check accepts only these three ids; options() gives kShop a standard_flv
// profile.
constexpr const char* kShop = "xxxxS_0000aaaa5555";  // a camera with standard FLV

// ---------------------------------------------------------------- FLV walking

std::uint32_t be(std::string_view s, std::size_t at, int bytes) {
  // Reads `bytes` bytes at `at` as a big-endian unsigned number. For example, the bytes 00 00 0D
  // give 13. At most 4 bytes fit.
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct Tag {
  int type = 0;
  std::uint32_t ts = 0;
  std::string body;
};

// Walks FLV bytes tag by tag, checking every size field; `with_start`: the
// bytes begin with the 13-byte file start.
std::vector<Tag> walk_flv(std::string_view data, bool with_start = true) {
  // The file start must be "FLV", then a 4-byte header length of 9 at offset 5, then a zero
  // previous-tag-size. That makes 13 bytes in all.
  std::vector<Tag> tags;
  std::size_t at = 0;
  if (with_start) {
    EXPECT_GE(data.size(), 13u);
    EXPECT_EQ(data.substr(0, 3), "FLV");
    EXPECT_EQ(be(data, 5, 4), 9u) << "header length";
    EXPECT_EQ(be(data, 9, 4), 0u) << "first previous tag size";
    at = 13;
  }
  while (at < data.size()) {
    if (at + 11 > data.size()) {
      ADD_FAILURE() << "cut-off tag header at " << at;
      break;
    }
    // A tag is an 11-byte header, a body of `size` bytes and a 4-byte trailing size. A 320-byte
    // body therefore takes 335 bytes, and its trailer must read 331.
    const std::uint32_t size = be(data, at + 1, 3);
    if (at + 11 + size + 4 > data.size()) {
      ADD_FAILURE() << "cut-off tag at " << at;
      break;
    }
    Tag tag;
    tag.type = static_cast<unsigned char>(data[at]);
    // The timestamp's low 24 bits come first, and the header's eighth byte supplies the top 8
    // bits.
    tag.ts = be(data, at + 4, 3) | (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 7])) << 24);
    EXPECT_EQ(be(data, at + 8, 3), 0u) << "stream id";
    tag.body = std::string(data.substr(at + 11, size));
    // A cut-off header or tag ends the walk with a failure, but the tags read so far are still
    // returned.
    EXPECT_EQ(be(data, at + 11 + size, 4), 11 + size) << "previous tag size after tag " << tags.size();
    tags.push_back(std::move(tag));
    at += 11 + size + 4;
  }
  return tags;
}

struct VideoBody {
  std::string json;
  std::string frame;
};

VideoBody split_video_body(const std::string& body) {
  // The private video body is a 4-byte length and the JSON, then a 4-byte length and the frame.
  // Only the low 24 bits of each length count. With j = 20 and v = 1000, the body must be exactly
  // 1028 bytes.
  const std::uint32_t j = be(body, 0, 4) & 0xFFFFFF;
  const std::uint32_t v = be(body, 4 + j, 4) & 0xFFFFFF;
  EXPECT_EQ(8 + j + v, body.size());
  return {body.substr(4, j), body.substr(8 + j, v)};
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' followed by two hex digits becomes one byte. A '%' too close to the end to have two
    // digits after it is copied as is, so "a%4" stays "a%4".
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string write_temp(const fs::path& dir, const std::string& name, const std::string& bytes) {
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// Frames ffmpeg decodes from a raw stream of `format`, or -1 when it fails.
int decoded_frames(const std::string& file, const std::string& format) {
  // framemd5 writes one line per decoded packet, each starting with its stream index. Counting
  // "\n0," therefore counts stream 0's frames that follow a newline.
  auto r = sim::run_tool({sim::ffmpeg_program(), "-nostdin", "-v", "error", "-f", format, "-i", file, "-f", "framemd5", "-"});
  if (r.exit_code != 0) {
    ADD_FAILURE() << r.output;
    return -1;
  }
  int frames = 0;
  std::size_t at = 0;
  while ((at = r.output.find("\n0,", at)) != std::string::npos) {
    ++frames;
    ++at;
  }
  return frames;
}

// ---------------------------------------------------------------- the camera alone

struct CameraCase {
  // Used as the name suffix of each parameterized test case.
  const char* name;
  sim::AudioLaw law;
  sim::AudioContent audio;
};

class CameraStreamTest : public ::testing::TestWithParam<CameraCase> {};

TEST_P(CameraStreamTest, PrivateVariantWalksAsTagsAndItsVideoDecodes) {
  const CameraCase& c = GetParam();
  sim::CameraProfile profile;
  profile.law = c.law;
  profile.audio = c.audio;
  sim::StreamShape shape;
  shape.noise_every = 4;
  sim::CameraStream camera(profile, shape);
  auto clip = sim::hevc_test_clip();
  // The clip must hold 50 units, which is where frames_wanted gets its 50 + 25 = 75 frames.
  ASSERT_EQ(clip->units.size(), 50u) << "two seconds at 25 frames per second";

  // More than one loop of the clip.
  const std::size_t frames_wanted = clip->units.size() + clip->units.size() / 2;
  std::string flv;
  std::set<RelayMessage::Kind> kinds;
  std::size_t media = 0;
  while (true) {
    RelayMessage m = camera.next();
    kinds.insert(m.kind);
    if (m.kind != RelayMessage::Kind::media) continue;
    // Only the first media message is checked for the FLV start.
    if (media++ == 0) {
      EXPECT_TRUE(m.payload.starts_with("FLV")) << "the header chunk comes first";
    }
    flv += m.payload;
    // The stop point is 1 + 2 × 75 = 151 tags: the custom header tag plus one audio and one video
    // tag per frame step. Walking after every message also requires each media payload to end on a
    // tag boundary, since a cut-off tag is reported as a failure.
    if (walk_flv(flv).size() >= 1 + 2 * frames_wanted) break;
  }
  // Every message kind the camera produces must have appeared by then.
  EXPECT_EQ(kinds.size(), 6u) << "media, text, empty, lone 0x00, 0x04 and another type";

  auto tags = walk_flv(flv);
  ASSERT_EQ(tags.front().type, sim::flv::kCustomTag);
  EXPECT_NE(tags.front().body.find("\"videoSPS\""), std::string::npos);

  std::string hevc, audio;
  std::size_t video_tags = 0, sync_frames = 0;
  std::map<std::string, int> leading;
  for (std::size_t i = 1; i < tags.size(); ++i) {
    const Tag& t = tags[i];
    // Tags pair up per step after the header tag. Tags 1 and 2 are step 0 at 0 ms, and tag 5 is
    // step 2, due at 80 ms (40 ms per step).
    const std::size_t step = (i - 1) / 2;
    EXPECT_EQ(t.ts, step * 40) << "tag " << i;
    if (t.type == sim::flv::kAudioTag) {
      // At one G.711 byte per sample and 8000 Hz, 320 bytes is 40 ms, one step.
      EXPECT_EQ(t.body.size(), 320u);
      audio += t.body;
      continue;
    }
    ASSERT_EQ(t.type, sim::flv::kVideoTag) << "tag " << i;
    ++video_tags;
    VideoBody v = split_video_body(t.body);
    // The JSON part may come percent-encoded; a leading '%' selects decoding.
    Json json = Json::parse(v.json.starts_with("%") ? percent_decode(v.json) : v.json);
    EXPECT_TRUE(json.contains("ipcamTime"));
    // At 25 frames per second, 75 frames span frames 0, 25 and 50. That makes exactly three sync
    // frames.
    if (json["sync"] == 1) ++sync_frames;
    // Each of the three framings (four-byte start code, three-byte start code, none) must occur at
    // least once in the stream.
    if (v.frame.starts_with(std::string("\0\0\0\1", 4))) ++leading["four"];
    else if (v.frame.starts_with(std::string("\0\0\1", 3))) ++leading["three"];
    else ++leading["none"];
    // What a reader does: a frame without a start code gets one.
    if (!v.frame.starts_with(std::string("\0\0\1", 3)) && !v.frame.starts_with(std::string("\0\0\0\1", 4)))
      hevc += std::string("\0\0\0\1", 4);
    // Frames that already carry a start code are appended unchanged, so hevc is an Annex B stream
    // ffmpeg can read raw.
    hevc += v.frame;
  }
  EXPECT_EQ(video_tags, frames_wanted);
  EXPECT_EQ(sync_frames, 3u) << "key frames at 0, 1 and 2 seconds";
  EXPECT_GT(leading["four"], 0);
  EXPECT_GT(leading["three"], 0);
  EXPECT_GT(leading["none"], 0);

  testing::TempDir dir;
  // ffmpeg must decode exactly one frame per video tag.
  EXPECT_EQ(decoded_frames(write_temp(dir.path(), "video.hevc", hevc), "hevc"), static_cast<int>(video_tags));

  const char silence = static_cast<char>(sim::g711_silence(c.law));
  const auto silent_bytes = static_cast<std::size_t>(std::count(audio.begin(), audio.end(), silence));
  // Audio from a silent camera must consist entirely of the law's silence code. Audio from a tone
  // camera must have exactly a quarter of its bytes equal to it.
  EXPECT_EQ(silent_bytes, c.audio == sim::AudioContent::silence ? audio.size() : audio.size() / 4);
}

// Two cameras are covered, A-law with a tone and μ-law with silence, and each test is named after
// its case's name.
INSTANTIATE_TEST_SUITE_P(Cameras, CameraStreamTest,
                         ::testing::Values(CameraCase{"alaw_tone", sim::AudioLaw::alaw, sim::AudioContent::tone},
                                           CameraCase{"mulaw_silence", sim::AudioLaw::mulaw, sim::AudioContent::silence}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(G711Test, CodesOfKnownSamples) {
  struct Case {
    std::int16_t sample;
    std::uint8_t alaw;
    std::uint8_t mulaw;
  };
  // Fixed sample-to-code table for both laws. Nothing about the codes is computed here.
  const Case cases[] = {
      {0, 0xD5, 0xFF}, {-1, 0x55, 0x7F}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00}, {1000, 0xFA, 0xCE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim::alaw_encode(c.sample), c.alaw) << c.sample;
    EXPECT_EQ(sim::mulaw_encode(c.sample), c.mulaw) << c.sample;
  }
  // The silence helper repeats the law's silence code the requested number of times, so 3 gives
  // three bytes.
  EXPECT_EQ(sim::g711_silence_bytes(sim::AudioLaw::alaw, 3), "\xD5\xD5\xD5");
  EXPECT_EQ(sim::g711_silence_bytes(sim::AudioLaw::mulaw, 2), "\xFF\xFF");
}

TEST(G711Test, ToneDecodesBackThroughFfmpeg) {
  testing::TempDir dir;
  for (auto law : {sim::AudioLaw::alaw, sim::AudioLaw::mulaw}) {
    const std::string name = sim::g711_format_name(law);
    // The tone is written for each law in turn and decoded by ffmpeg back to mono 16-bit PCM at
    // 8000 Hz.
    const std::string in = write_temp(dir.path(), name + ".g711", sim::g711_tone(law, 3, 8000));
    const std::string out = (dir.path() / (name + ".pcm")).string();
    auto r = sim::run_tool({sim::ffmpeg_program(), "-nostdin", "-v", "error", "-f", name, "-ar", "8000", "-ac", "1",
                            "-i", in, "-f", "s16le", "-ar", "8000", "-ac", "1", out});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string pcm = read_file(out);
    // 16000 bytes is 8000 samples of 2 bytes, one second at 8000 Hz.
    ASSERT_EQ(pcm.size(), 16000u);
    for (std::size_t i = 0; i < 8000; ++i) {
      // Samples are little-endian: the low byte comes first.
      const auto got = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                                 (static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
      // The expected wave repeats every 8 samples. For example, sample 0 expects 8000·sin(3π/4) ≈
      // 5657, and each decoded sample may differ by up to 300.
      const double want = 8000.0 * std::sin((i + 3) * std::numbers::pi / 4);
      ASSERT_NEAR(got, want, 300) << name << " sample " << i;
    }
  }
}

// ---------------------------------------------------------------- the relay over WSS

struct Received {
  std::vector<std::string> media;  // bodies of 0x00 messages with a body
  std::set<std::string> kinds;     // "text", "empty", "lone", "control", "other", "media"
  std::string closure;             // the WsClosed text, "" when still open
};

// SetUp builds a test PKI, a TLS client context that trusts its CA, and a relay serving the PKI's
// leaf certificate. Tests that provoke violations set expect_clean_ to false; otherwise TearDown
// requires the relay to have listed none.
class LiveRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::make_test_pki(dir_.path());
    tls_ = net::make_tls_client_context(pki_.ca_cert.string());
    relay_ = std::make_unique<sim::LiveRelay>(options());
  }

  void TearDown() override {
    if (expect_clean_) {
      EXPECT_EQ(relay_->violations(), Json::array());
    }
  }

  sim::LiveRelayOptions options() {
    sim::LiveRelayOptions o;
    o.cert_file = pki_.leaf_cert.string();
    o.key_file = pki_.leaf_key.string();
    o.origin = kOrigin;
    o.hello.product_key = kProductKey;
    o.hello.token_valid = [](const std::string& t) { return t == kToken; };
    o.hello.device_known = [](const std::string& d) { return d == kLiving || d == kDoor || d == kShop; };
    o.speed = 0;
    o.noise_every = 3;
    // With queries allowed in the URL, the standard-FLV client test can connect using the full
    // address. The handshake test rebuilds the relay with this set to false.
    o.allow_query_in_url = true;
    sim::CameraProfile standard;
    standard.standard_flv = true;
    o.cameras[kShop] = standard;
    return o;
  }

  // The live address the service's own client builds for a camera whose
  // region and relay lookup point at this relay.
  std::string live_url(const std::string& device_id, const std::string& token = kToken) {
    // The player client builds the address from a device whose region and relayport point at this
    // relay, exactly as the service would. split_play_url then separates it into the WSS base and
    // the hello text.
    VendorConfig config;
    config.product_key = kProductKey;
    WebPlayerClient player(config, token);
    const unsigned short port = relay_->port();
    Json device = {{"deviceid", device_id},
                   {"region", relay_->base_url() + "/cds/live"},
                   {"iplist", Json::array({Json{{"channelname", "720p"}, {"relayport", port}}})}};
    Json relay = {{"privateip", "127.0.0.1"}, {"relayport", port}};
    return player.build_play_url(device, relay);
  }

  // Opens the connection as the stream proxy does and sends `hello` (none when empty).
  std::shared_ptr<net::WsClient> open(const std::string& address, const std::string& hello,
                                      const std::string& origin = kOrigin) {
    auto client = net::WsClient::create(tls_);
    client->open(address, ws_headers(origin), 10s);
    // An empty `hello` sends nothing, which lets handshake tests fail before any hello is sent.
    if (!hello.empty()) client->send_text(hello, 10s);
    return client;
  }

  std::shared_ptr<net::WsClient> open_camera(const std::string& device_id, const std::string& token = kToken) {
    auto [base, hello] = split_play_url(live_url(device_id, token));
    return open(base, hello);
  }

  // Receives until `media_wanted` media bodies came, the connection closed,
  // or nothing came for `quiet`.
  static Received receive(net::WsClient& client, std::size_t media_wanted, std::chrono::milliseconds quiet = 20s) {
    // Reception ends when enough media arrived, when the connection closes, or when `quiet` passes
    // with nothing received. In the last case closure stays "", which tests read as still open.
    Received r;
    while (r.media.size() < media_wanted) {
      std::optional<net::WsClient::Message> m;
      try {
        m = client.receive(quiet);
      } catch (const net::WsClosed& e) {
        r.closure = e.what();
        // A close with empty text is recorded as "closed", so any closure is non-empty.
        r.closure += r.closure.empty() ? "closed" : "";
        break;
      }
      if (!m) break;
      const std::string& d = m->data;
      // Binary messages are classified by their first byte. A lone 0x00 is "lone", 0x00 followed
      // by a body is media with the 0x00 stripped, and 0x04 is "control".
      if (m->text) r.kinds.insert("text");
      else if (d.empty()) r.kinds.insert("empty");
      else if (d[0] == 0 && d.size() == 1) r.kinds.insert("lone");
      else if (d[0] == 0) {
        r.kinds.insert("media");
        r.media.push_back(d.substr(1));
      } else if (d[0] == 4) r.kinds.insert("control");
      else r.kinds.insert("other");
    }
    return r;
  }

  // Connection ids count from 0 in connection order. The wait lasts up to 20 s for that connection
  // to exist and be marked ended.
  bool wait_ended(std::size_t id) {
    return relay_->wait_until([id](const auto& all) { return all.size() > id && all[id].ended; }, 20s);
  }

  // Only the "rule" member of each listed violation is kept, so tests can compare the whole list
  // to the one expected rule.
  std::vector<std::string> rules() const {
    std::vector<std::string> out;
    for (const auto& v : relay_->violations()) out.push_back(v["rule"]);
    return out;
  }

  testing::TempDir dir_;
  testing::TestPki pki_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<sim::LiveRelay> relay_;
  bool expect_clean_ = true;
};

TEST_F(LiveRelayTest, HeaderChunkFirstThenEveryMessageKindAndTheBodiesAsRecorded) {
  auto [base, hello] = split_play_url(live_url(kLiving));
  auto client = open(base, hello);
  Received got = receive(*client, 60);
  ASSERT_EQ(got.media.size(), 60u) << got.closure;
  EXPECT_TRUE(got.media.front().starts_with("FLV"));
  EXPECT_EQ(got.kinds, (std::set<std::string>{"media", "text", "empty", "lone", "control", "other"}));

  std::string flv;
  for (const auto& body : got.media) flv += body;
  auto tags = walk_flv(flv);
  EXPECT_EQ(tags.front().type, sim::flv::kCustomTag);

  // Dropping the only reference to the client ends the connection, which the relay records as
  // "client gone".
  client.reset();  // the connection ends with the client
  ASSERT_TRUE(wait_ended(0));
  sim::RelayConnection record = relay_->connection(0);
  EXPECT_EQ(record.device_id, kLiving);
  EXPECT_EQ(record.target, "/h5player/live");
  EXPECT_EQ(record.origin, kOrigin);
  EXPECT_EQ(record.outcome, "client gone");
  // The relay may have sent more bodies than the 60 read. Only the first 60 are compared, in
  // order.
  ASSERT_GE(record.bodies.size(), got.media.size());
  for (std::size_t i = 0; i < got.media.size(); ++i) ASSERT_EQ(*record.bodies[i], got.media[i]) << "body " << i;
  EXPECT_EQ(record.hello, hello);
}

TEST_F(LiveRelayTest, BadHandshakesAreRefusedWithAStatusAndListed) {
  expect_clean_ = false;
  struct Case {
    const char* name;
    std::string path;
    std::string origin;
    std::string query;
    const char* rule;
  };
  const Case cases[] = {
      {"wrong origin", "/h5player/live", "https://elsewhere.test", "", "origin"},
      {"query in the address", "/h5player/live", kOrigin, "?token=x", "query-in-url"},
      {"wrong path", "/live", kOrigin, "", "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh relay with queries in the URL forbidden, so that every case's single
    // violation is connection 0.
    relay_.reset();
    auto o = options();
    o.allow_query_in_url = false;
    relay_ = std::make_unique<sim::LiveRelay>(o);
    const std::string address = "wss://127.0.0.1:" + std::to_string(relay_->port()) + c.path + c.query;
    // A refused handshake surfaces on the client as a TransportError, and the relay's outcome
    // names a 40x status.
    EXPECT_THROW(open(address, "", c.origin), net::TransportError);
    EXPECT_EQ(rules(), std::vector<std::string>{c.rule});
    ASSERT_TRUE(wait_ended(0));
    EXPECT_TRUE(relay_->connection(0).outcome.starts_with("refused 40")) << relay_->connection(0).outcome;
  }
}

TEST_F(LiveRelayTest, BadHellosAreClosedWithPolicyCodeAndListed) {
  expect_clean_ = false;
  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
    const char* rule;
  };
  // Only the first occurrence is replaced. If `from` is absent, the hello is sent unchanged.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const Case cases[] = {
      {"bad token", [&](std::string h) { return replace(h, "token=sd-good", "token=sd-bad"); }, "token"},
      {"unknown device", [&](std::string h) { return replace(h, kLiving, "xxxxS_ffffffffffff"); }, "device"},
      {"channelNo sent", [&](std::string h) { return replace(h, "channelNo=&", "channelNo=0&"); }, "hello-values"},
      {"members reordered", [&](std::string h) { return replace(h, "hasAudio=true&", "") + "&hasAudio=true"; },
       "hello-members"},
      {"raw colon", [&](std::string h) { return replace(h, "%3A", ":"); }, "hello-encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Violations from the previous case are cleared so that each case's list holds exactly its own
    // rule.
    relay_->clear_violations();
    auto [base, hello] = split_play_url(live_url(kLiving));
    auto client = open(base, c.change(hello));
    Received got = receive(*client, 1);
    EXPECT_TRUE(got.media.empty());
    // A bad hello still completes the handshake. It is closed with code 1008 before any media is
    // sent.
    EXPECT_NE(got.closure.find("1008"), std::string::npos) << got.closure;
    EXPECT_EQ(rules(), std::vector<std::string>{c.rule});
  }

  // A relayServer that is not this relay's.
  relay_->clear_violations();
  // The relay is told to expect a different relayServer, so the hello built by the unchanged
  // client no longer matches.
  relay_->expect_relay_server("10.0.0.1:443");
  Received got = receive(*open_camera(kLiving), 1);
  EXPECT_NE(got.closure.find("1008"), std::string::npos) << got.closure;
  EXPECT_EQ(rules(), std::vector<std::string>{"relay-server"});
}

TEST_F(LiveRelayTest, PreConnectingHelloIsAcceptedButGetsNoStream) {
  expect_clean_ = false;
  auto [base, hello] = split_play_url(live_url(kLiving));
  // 16 is the length of "preConnect=false".
  auto client = open(base, hello.replace(hello.find("preConnect=false"), 16, "preConnect=true"));
  // Within 500 ms there must be neither media nor a close, while the relay still lists the hello
  // as a violation.
  Received got = receive(*client, 1, 500ms);
  EXPECT_TRUE(got.media.empty());
  EXPECT_TRUE(got.closure.empty());
  EXPECT_EQ(rules(), std::vector<std::string>{"hello-values"});
}

TEST_F(LiveRelayTest, FaultsBehaveAsDescribed) {
  struct Case {
    const char* name;
    LiveFaultKind kind;
    long long after;
    std::size_t media_before_end;  // media bodies the client gets
    const char* closure;           // part of the closure text; "" while open
    const char* outcome;           // the relay's record
  };
  const Case cases[] = {
      {"drop", LiveFaultKind::drop, 5, 5, "", "dropped"},
      {"close", LiveFaultKind::close, 3, 3, "code 1000", "closed"},
      {"close on open", LiveFaultKind::close, 0, 0, "code 1000", "closed"},
      {"silent", LiveFaultKind::silent, 2, 2, "", "silent"},
  };
  std::size_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fault targets any device, applies to one connection, and triggers after `after` media
    // bodies. Because each case opens exactly one connection, `id` advances once per case.
    relay_->add_fault(LiveFault{c.kind, "", 1, c.after});
    auto client = open_camera(kLiving);
    // One more body than the fault allows is requested, so a stream that went on past the fault
    // would show an extra body. A silent stream is only waited on for 500 ms.
    Received got = receive(*client, c.media_before_end + 1, c.kind == LiveFaultKind::silent ? 500ms : 20s);
    EXPECT_EQ(got.media.size(), c.media_before_end);
    if (c.kind == LiveFaultKind::silent) {
      EXPECT_EQ(got.closure, "");
      // A silent connection never closes by itself, so the client is dropped to let the relay
      // record it as ended.
      client.reset();
    } else {
      EXPECT_NE(got.closure, "");
      EXPECT_NE(got.closure.find(c.closure), std::string::npos) << got.closure;
    }
    ASSERT_TRUE(wait_ended(id));
    EXPECT_EQ(relay_->connection(id).outcome, c.outcome);
    // The relay's own count of media messages must match what the client received.
    EXPECT_EQ(relay_->connection(id).media_messages, static_cast<long long>(c.media_before_end));
    ++id;
  }

  // The stream without its FLV start, then one with a second start after six bodies.
  relay_->add_fault(LiveFault{LiveFaultKind::no_header});
  Received headless = receive(*open_camera(kLiving), 4);
  ASSERT_EQ(headless.media.size(), 4u);
  EXPECT_FALSE(headless.media[0].starts_with("FLV"));
  // The headless stream still walks as tags when the start check is off, beginning with the custom
  // tag.
  EXPECT_EQ(walk_flv(headless.media[0], false).front().type, sim::flv::kCustomTag);

  relay_->add_fault(LiveFault{LiveFaultKind::second_header, "", 1, 6});
  Received twice = receive(*open_camera(kLiving), 10);
  ASSERT_EQ(twice.media.size(), 10u);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < twice.media.size(); ++i)
    if (twice.media[i].starts_with("FLV")) starts.push_back(i);
  // The second file start arrives as body 6, that is, after six bodies.
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 6}));
}

TEST_F(LiveRelayTest, RefusalsAndFaultsByDevice) {
  // A refusal with no device named rejects the handshake itself, and the relay records "refused
  // 403".
  relay_->add_fault(LiveFault{LiveFaultKind::refuse});
  EXPECT_THROW(open_camera(kLiving), net::TransportError);
  ASSERT_TRUE(wait_ended(0));
  EXPECT_EQ(relay_->connection(0).outcome, "refused 403");

  // Every connection of the door camera drops after two bodies; the living room streams on.
  relay_->add_fault(LiveFault{LiveFaultKind::drop, kDoor, -1, 2});
  // Count -1 applies the fault to every door connection, so both connections stop at 2 bodies,
  // while the living room camera is unaffected.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(receive(*open_camera(kDoor), 10).media.size(), 2u);
  EXPECT_EQ(receive(*open_camera(kLiving), 10).media.size(), 10u);

  // A refusal for one device comes after its hello, as a policy close.
  relay_->add_fault(LiveFault{LiveFaultKind::refuse, kDoor});
  // A device-specific refusal can only act once the hello has named the device, so it arrives as a
  // 1008 close rather than a refused handshake.
  Received refused = receive(*open_camera(kDoor), 1);
  EXPECT_NE(refused.closure.find("1008"), std::string::npos) << refused.closure;
}

TEST_F(LiveRelayTest, BurstGoesOutAtOnceThenPacingResumes) {
  // At this speed a paced camera step is due every 40 s: only the burst and
  // the messages of the step due when pacing resumes (its audio, its video and
  // perhaps one of the other kinds) can arrive.
  relay_->set_speed(0.001);
  relay_->add_fault(LiveFault{LiveFaultKind::burst, "", 1, 120});
  auto client = open_camera(kLiving);
  // At speed 0.001, 120 messages within 60 s can only come from the burst.
  ASSERT_TRUE(relay_->wait_until([](const auto& all) { return !all.empty() && all[0].messages >= 120; }, 60s));
  // The limit allows 120 burst messages plus at most three from the one step due when pacing
  // resumes.
  EXPECT_LE(relay_->connection(0).messages, 123);
}

TEST_F(LiveRelayTest, StandardFlvForClientsThatPutTheQueryInTheAddress) {
  // As the standalone relay tool connects: the whole address, no hello, no Origin.
  auto client = net::WsClient::create(tls_);
  // There are no headers at all, not even Origin, and the hello travels in the address's query,
  // which the relay allows in this fixture.
  client->open(live_url(kShop), {}, 10s);
  Received got = receive(*client, 150);
  ASSERT_EQ(got.media.size(), 150u) << got.closure;
  std::string flv;
  for (const auto& body : got.media) flv += body;
  auto tags = walk_flv(flv);
  // In standard FLV, type 18 is script data (metadata), 8 is audio and 9 is video. These are the
  // only types that may appear.
  EXPECT_EQ(tags.front().type, 18) << "metadata first";
  std::set<int> types;
  for (const auto& t : tags) types.insert(t.type);
  EXPECT_EQ(types, (std::set<int>{8, 9, 18}));

  // A stream copy into the null muxer only has to demux, and the output must name h264 video and
  // aac audio.
  auto r = sim::run_tool({sim::ffmpeg_program(), "-nostdin", "-i", write_temp(dir_.path(), "std.flv", flv), "-c", "copy",
                          "-f", "null", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Video: h264"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Audio: aac"), std::string::npos) << r.output;
}

TEST_F(LiveRelayTest, TheServiceStreamProxyGetsTheBodiesAsSent) {
  // Speed 4 paces the relay while the proxy reads 30 chunks, each awaited for up to 20 s.
  relay_->set_speed(4);
  LiveSettings settings;
  settings.tls = tls_;
  settings.origin = kOrigin;
  auto proxy = StreamProxy::create(live_url(kDoor), settings);
  auto queue = proxy->subscribe();
  std::vector<std::string> chunks;
  while (chunks.size() < 30) {
    auto chunk = queue->pop(20s);
    ASSERT_TRUE(chunk.has_value()) << proxy->last_error();
    chunks.push_back(**chunk);
  }
  proxy->stop();
  ASSERT_TRUE(proxy->header());
  // The proxy keeps the first chunk, the FLV header chunk, as its header.
  EXPECT_EQ(*proxy->header(), chunks.front());
  // A body is listed once its write returned, a moment after the client may have it.
  ASSERT_TRUE(relay_->wait_until([](const auto& all) { return all.size() == 1 && all[0].bodies.size() >= 30; }, 20s));
  sim::RelayConnection record = relay_->connection(0);
  ASSERT_GE(record.bodies.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(*record.bodies[i], chunks[i]) << "chunk " << i;
}

TEST_F(LiveRelayTest, StopEndsOpenConnections) {
  relay_->set_speed(1);
  auto client = open_camera(kLiving);
  // The paced stream is confirmed to be running before the relay stops.
  ASSERT_EQ(receive(*client, 1).media.size(), 1u);
  relay_->stop();
  // The huge count is never reached: reception ends only when the stop closes the connection or 20
  // s pass quietly.
  Received rest = receive(*client, 1000000);
  EXPECT_NE(rest.closure, "");
  EXPECT_EQ(relay_->connection(0).outcome, "relay stopped");
}

}  // namespace
}  // namespace vorlaine
