/*
 * Serves a browser script that defines window.WebPlayer, plus the device-list endpoint that script
 * calls. The script resolves "devices" against its own URL, so when it is loaded from
 * /player/WebPlayer.js its getDeviceList reaches /player/devices. That route takes productKey and
 * token from the query, checks them against SimState, and returns the same device list the player
 * API's deviceList route gives. The players themselves make no network calls: they animate a
 * canvas and record every call in window arrays for tests to read.
 */
#include "sim/player_script.h"

#include "sim/codec.h"

#include <string_view>

namespace vorlaine::sim {
namespace {

// The __simulated guard makes a second load return early, keeping the first WebPlayer and its
// recorded calls. Each device's tint comes from a hash of its id, e.g. "ab" gives (97·31+98) mod
// 360 = 225. The ball moves on a triangle wave: with span 100, frame 0 puts x at r+100 and frame
// 10 at r+|60−100| = r+40. start() advances one frame every 80 ms and resolves its promise after
// 30 ms; stop() keeps the canvas, while destroy() removes it and makes later starts reject.
constexpr std::string_view kScript = R"js(/* Simulated WebPlayer: a stand-in for the camera vendor's player script. */
(function () {
  "use strict";
  if (window.WebPlayer && window.WebPlayer.__simulated) return;

  var script = document.currentScript;
  var base = new URL(".", script && script.src ? script.src : location.href);
  var calls = (window.__webplayerCalls = window.__webplayerCalls || []);
  var players = (window.__webplayers = window.__webplayers || []);
  var nextId = 1;

  function copy(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function note(op, player, extra) {
    var entry = { op: op, player: player ? player.id : null, at: Date.now() };
    if (extra) for (var k in extra) entry[k] = extra[k];
    calls.push(entry);
    return entry;
  }

  function hue(text) {
    var h = 0;
    for (var i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) % 360;
    return h;
  }

  function WebPlayer(options) {
    if (!(this instanceof WebPlayer)) throw new Error("WebPlayer: use new");
    options = options || {};
    this.id = nextId++;
    this.options = copy(options);
    this.state = "created";
    this.timer = null;
    this.frame = 0;
    note("new", this, { options: copy(options) });
    var mount = typeof options.playerContainer === "string" ? document.querySelector(options.playerContainer) : null;
    if (!mount) throw new Error("WebPlayer: no element " + String(options.playerContainer));
    this.mount = mount;
    var canvas = document.createElement("canvas");
    canvas.className = "sim-webplayer";
    canvas.setAttribute("data-device", String(options.deviceId || ""));
    canvas.style.cssText = "position:absolute;inset:0;width:100%;height:100%;display:block;background:#000";
    mount.appendChild(canvas);
    this.canvas = canvas;
    players.push({ id: this.id, deviceId: String(options.deviceId || ""), container: options.playerContainer, state: this.state });
    this.draw();
  }

  WebPlayer.__simulated = true;

  WebPlayer.getDeviceList = function (options) {
    options = options || {};
    note("getDeviceList", null, { options: copy(options) });
    var url = new URL("devices", base);
    url.searchParams.set("productKey", String(options.productKey || ""));
    url.searchParams.set("token", String(options.token || ""));
    return fetch(url.toString(), { credentials: "omit", cache: "no-store" }).then(function (res) {
      return res.json().then(function (body) {
        if (!res.ok) throw new Error("WebPlayer: " + (body && body.error ? body.error : "HTTP " + res.status));
        return body;
      });
    });
  };

  WebPlayer.prototype.setState = function (state) {
    this.state = state;
    for (var i = 0; i < players.length; i++) if (players[i].id === this.id) players[i].state = state;
  };

  WebPlayer.prototype.draw = function () {
    var c = this.canvas;
    if (!c) return;
    // The picture follows its mount's size, so it is never stretched.
    var w = Math.max(160, Math.round(this.mount.clientWidth || 640));
    var h = Math.max(90, Math.round(this.mount.clientHeight || 360));
    if (c.width !== w) c.width = w;
    if (c.height !== h) c.height = h;
    var g = c.getContext("2d");
    var device = String(this.options.deviceId || "");
    var tint = hue(device);
    var grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, "hsl(" + tint + ",40%,24%)");
    grad.addColorStop(1, "hsl(" + ((tint + 50) % 360) + ",40%,9%)");
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
    var barH = Math.round(h * 0.1);
    var bars = ["#c0c0c0", "#c0c000", "#00c0c0", "#00c000", "#c000c0", "#c00000", "#0000c0"];
    g.globalAlpha = 0.55;
    for (var i = 0; i < bars.length; i++) {
      g.fillStyle = bars[i];
      g.fillRect(Math.floor((w / bars.length) * i), h - barH, Math.ceil(w / bars.length), barH);
    }
    g.globalAlpha = 1;
    var playing = this.state === "playing";
    var r = Math.max(6, Math.round(Math.min(w, h) * 0.06));
    var span = Math.max(1, w - 2 * r), rise = Math.max(1, h - barH - 2 * r);
    var x = r + Math.abs(((this.frame * 6) % (2 * span)) - span);
    var y = r + Math.abs(((this.frame * 4) % (2 * rise)) - rise);
    g.fillStyle = playing ? "rgba(46,196,182,0.9)" : "rgba(139,155,180,0.8)";
    g.beginPath();
    g.arc(x, y, r, 0, Math.PI * 2);
    g.fill();
    var big = Math.max(12, Math.round(h * 0.085));
    var small = Math.max(10, Math.round(h * 0.05));
    g.fillStyle = "rgba(255,255,255,0.92)";
    g.textAlign = "center";
    g.textBaseline = "middle";
    g.font = "bold " + big + "px sans-serif";
    g.fillText("SIMULATED LIVE", w / 2, (h - barH) / 2 - small * 0.6);
    g.font = small + "px monospace";
    g.fillStyle = "rgba(255,255,255,0.75)";
    g.fillText(device, w / 2, (h - barH) / 2 + big * 0.75);
    var now = new Date();
    var clock = [now.getHours(), now.getMinutes(), now.getSeconds()].map(function (n) { return (n < 10 ? "0" : "") + n; }).join(":");
    g.textAlign = "right";
    g.textBaseline = "top";
    g.fillText(playing ? clock : "connecting", w - small * 0.6, small * 0.6);
    g.textAlign = "left";
    g.textBaseline = "alphabetic";
  };

  WebPlayer.prototype.start = function (op) {
    var self = this;
    note(op, this);
    if (this.state === "destroyed") return Promise.reject(new Error("WebPlayer: destroyed"));
    this.setState("playing");
    if (!this.timer) {
      this.timer = setInterval(function () {
        self.frame += 1;
        self.draw();
      }, 80);
    }
    return new Promise(function (resolve) { setTimeout(resolve, 30); });
  };

  WebPlayer.prototype.playLive = function () { return this.start("playLive"); };
  WebPlayer.prototype.play = function () { return this.start("play"); };

  WebPlayer.prototype.stop = function () {
    note("stop", this);
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    if (this.state !== "destroyed") this.setState("stopped");
    this.draw();
  };

  WebPlayer.prototype.destroy = function () {
    note("destroy", this);
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    if (this.canvas && this.canvas.parentNode) this.canvas.parentNode.removeChild(this.canvas);
    this.canvas = null;
    this.setState("destroyed");
  };

  window.WebPlayer = WebPlayer;
})();
)js";

// The value of one query parameter, "" when absent or badly escaped.
std::string query_value(const std::string& query, std::string_view name) {
  // Walks the pairs from left to right and returns the first whose name matches. For "a=1&b=2" and
  // name "b", the pair "a=1" is skipped and form_decode("2") is returned.
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // The name is compared before decoding, so an escaped name never matches; without '=' the
    // whole pair is the name.
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return "";
    // A bad escape in the value gives "" instead of an error, which then fails the caller's
    // checks.
    return form_decode(pair.substr(eq + 1)).value_or("");
  }
  return "";
}

SimReply cors_json(const Json& body, int status) {
  SimReply reply = json_reply(body, status);
  // The wildcard origin lets a page served from another origin read the reply with fetch, which
  // the script sends with credentials omitted.
  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace

const std::string& player_script_source() {
  // Built once, on first use, from the string_view; the reference stays valid for the rest of the
  // program.
  static const std::string text(kScript);
  return text;
}

void add_player_script_routes(Router& router, SimState& state) {
  // Routes are keyed by method and path only, so any query, such as a version, reaches this
  // handler.
  router.add_control("GET", "/player/WebPlayer.js", [](const SimRequest&) {
    return SimReply{200,
                    {{"Content-Type", "application/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}},
                    player_script_source()};
  });
  router.add_control("GET", "/player/devices", [&state](const SimRequest& request) {
    // The productKey is checked before the token; both failures give 403 with an "error" member,
    // which getDeviceList throws as its message.
    if (query_value(request.query, "productKey") != state.options().product_key)
      return cors_json(Json{{"error", "productKey 不匹配"}}, 403);
    if (!state.sd_token_valid(query_value(request.query, "token")))
      return cors_json(Json{{"error", "token 无效"}}, 403);
    // Same devices as the open-API deviceList, without the signature or wrapping checks.
    return cors_json(Json{{"devicelist", state.devices()}}, 200);
  });
}

}  // namespace vorlaine::sim
