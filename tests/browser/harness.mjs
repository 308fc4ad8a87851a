// What the browser tests stand on: a test CA, the camera-cloud simulator
// program, the staged service started from a private copy of the install root
// and pointed at the simulator, and headless Debian Chromium driven by
// playwright-core.
//
// Paths come from the environment that CTest sets (see tests/CMakeLists.txt):
//   VORLAINE_STAGE_DIR   build/stage (server/ and web/)
//   VENDOR_SIM_PROGRAM   build/sim/vendor-sim
//   BROWSER_ARTIFACTS    where screenshots go
//   CHROMIUM             the browser, /usr/bin/chromium when unset
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const here = path.dirname(new URL(import.meta.url).pathname);
const source = path.resolve(here, "..", "..");
export const stageDir = process.env.VORLAINE_STAGE_DIR || path.join(source, "build", "stage");
export const simProgram = process.env.VENDOR_SIM_PROGRAM || path.join(source, "build", "sim", "vendor-sim");
export const artifactsDir = process.env.BROWSER_ARTIFACTS || path.join(source, "build", "browser-artifacts");

// Waits for a condition, not for a time: polls `probe` until it returns a
// value that is not false, null or undefined; fails after `limitMs`.
export async function eventually(probe, { limitMs = 30000, what = "condition" } = {}) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v !== false && v !== null && v !== undefined) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}` + (last ? `: ${last.message}` : ""));
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function tempDir(prefix = "vorlaine-browser-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function openssl(args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

// A CA of its own and a certificate for 127.0.0.1 that it signs.
export function makePki(dir) {
  const ca = path.join(dir, "ca.pem");
  const caKey = path.join(dir, "ca.key");
  const leaf = path.join(dir, "leaf.pem");
  const leafKey = path.join(dir, "leaf.key");
  const csr = path.join(dir, "leaf.csr");
  const ext = path.join(dir, "leaf.ext");
  openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Vorlaine browser test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
           "-keyout", caKey, "-out", ca]);
  openssl(["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", leafKey, "-out", csr]);
  fs.writeFileSync(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl(["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-days", "2", "-extfile", ext,
           "-out", leaf]);
  return { ca, leaf, leafKey };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The vendor keys that the simulator and the service share for one test run.
export const keys = {
  VARO_APP_KEY: "BrowserApp0001",
  VARO_APP_SECRET: "browser-app-secret",
  VARO_PRODUCT_KEY: "5e1f0c3a-9b2",
  VARO_WEBPLAYER_SECRET: "browser_player_salt",
};

function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
    setTimeout(() => { if (child.exitCode === null) child.kill("SIGKILL"); }, 5000).unref();
  });
}

export class Simulator {
  constructor(pki) {
    this.pki = pki;
    this.output = "";
  }

  async start() {
    this.child = spawn(simProgram, ["--cert", this.pki.leaf, "--key", this.pki.leafKey], {
      env: { ...process.env, ...keys },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const collect = (chunk) => { this.output += chunk.toString(); };
    this.child.stdout.on("data", collect);
    this.child.stderr.on("data", collect);
    this.base = await eventually(() => {
      if (this.child.exitCode !== null) throw new Error("vendor-sim ended:\n" + this.output);
      const m = /vendor-sim listening on (https:\/\/127\.0\.0\.1:\d+)/.exec(this.output);
      return m ? m[1] : null;
    }, { what: "the simulator to listen" });
    return this;
  }

  // A control call of the simulator (JSON in, JSON out) over its TLS.
  control(method, route, body) {
    const url = new URL(route, this.base);
    const payload = body === undefined ? undefined : JSON.stringify(body);
    return new Promise((resolve, reject) => {
      const req = https.request(url, {
        method,
        ca: fs.readFileSync(this.pki.ca),
        headers: payload ? { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload) } : {},
      }, (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (c) => { data += c; });
        res.on("end", () => {
          if (res.statusCode < 200 || res.statusCode > 299) return reject(new Error(`${method} ${route}: ${res.statusCode} ${data}`));
          try {
            resolve(data ? JSON.parse(data) : {});
          } catch (_) {
            resolve({});
          }
        });
      });
      req.on("error", reject);
      if (payload) req.write(payload);
      req.end();
    });
  }

  setDevices(devices) { return this.control("PUT", "/__sim/devices", devices); }
  confirmQr() { return this.control("POST", "/__sim/qr/confirm", {}); }
  addFault(fault) { return this.control("POST", "/__sim/faults", fault); }
  clearFaults() { return this.control("DELETE", "/__sim/faults"); }

  stop() { return this.child ? stopChild(this.child) : Promise.resolve(); }
}

// The vendor's device-list path on the simulator, for injected faults.
export const DEVICE_LIST_PATH = "/h5player/api/open/esd/deviceList";

export class Service {
  constructor(sim, { extraEnv = {} } = {}) {
    this.sim = sim;
    this.extraEnv = extraEnv;
    this.output = "";
  }

  // A private copy of the staged programs and pages.
  prepare() {
    this.root = path.join(tempDir("vorlaine-root-"), "Vorlaine");
    fs.mkdirSync(path.join(this.root, "server"), { recursive: true });
    for (const program of ["vorlaine-server", "wss-flv-proxy"]) {
      const from = path.join(stageDir, "server", program);
      if (fs.existsSync(from)) fs.copyFileSync(from, path.join(this.root, "server", program));
      if (fs.existsSync(from)) fs.chmodSync(path.join(this.root, "server", program), 0o755);
    }
    fs.cpSync(path.join(stageDir, "web"), path.join(this.root, "web"), { recursive: true });
    return this;
  }

  get dataDir() { return path.join(this.root, "data"); }
  get recordings() { return path.join(this.root, "data", "recordings"); }

  async start() {
    if (!this.root) this.prepare();
    this.port = await freePort();
    const env = { ...process.env };
    for (const name of ["TRIM_APPNAME", "TRIM_PKGVAR", "TRIM_DATA_SHARE_PATHS", "TRIM_DATA_ACCESSIBLE_PATHS",
                        "VARO_RECORD_DIR", "wizard_record_dir", "wizard_port", "SOCKET_PATH"]) delete env[name];
    Object.assign(env, keys, {
      VARO_GATEWAY_BASE: this.sim.base,
      VARO_WEBPLAYER_BASE: this.sim.base,
      VARO_CA_FILE: this.sim.pki.ca,
      VARO_PLAYER_SCRIPT_URL: this.sim.base + "/player/WebPlayer.js",
      VARO_HOST: "127.0.0.1",
      VARO_PORT: String(this.port),
    }, this.extraEnv);
    for (const [k, v] of Object.entries(env)) if (v === null) delete env[k];
    this.child = spawn(path.join(this.root, "server", "vorlaine-server"), [], { env, stdio: ["ignore", "pipe", "pipe"] });
    const collect = (chunk) => { this.output += chunk.toString(); };
    this.child.stdout.on("data", collect);
    this.child.stderr.on("data", collect);
    this.base = `http://127.0.0.1:${this.port}`;
    await eventually(async () => {
      if (this.child.exitCode !== null) throw new Error("vorlaine-server ended:\n" + this.output);
      const res = await fetch(this.base + "/api/status");
      return res.ok;
    }, { what: "the service to answer" });
    return this;
  }

  stop() { return this.child ? stopChild(this.child) : Promise.resolve(); }
}

// Headless Debian Chromium with a fresh profile. The simulator's player
// script comes over HTTPS with the test CA, which this profile does not
// know, so certificate errors are let through for this browser only.
export async function launchBrowser() {
  const profile = tempDir("vorlaine-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    ignoreHTTPSErrors: true,
    viewport: { width: 1360, height: 860 },
    locale: "zh-CN",
  });
  return { context, profile };
}

// The simulator, the service and a browser, started together for one test file.
export async function startAll(t, options = {}) {
  const dir = tempDir();
  const pki = makePki(dir);
  const sim = await new Simulator(pki).start();
  if (options.devices) await sim.setDevices(options.devices);
  const service = await new Service(sim, options).start();
  const { context, profile } = await launchBrowser();
  const page = context.pages()[0] || (await context.newPage());
  const env = { dir, pki, sim, service, context, page };
  t.after(async () => {
    await context.close().catch(() => {});
    await service.stop();
    await sim.stop();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(dir, { recursive: true, force: true });
    if (service.root) fs.rmSync(path.dirname(service.root), { recursive: true, force: true });
  });
  return env;
}

// Logs in through the live page: the QR gate, then the simulated phone app
// confirms and the page's polling reaches "ok".
export async function loginThroughGate(env) {
  const { page, sim, service } = env;
  await page.goto(service.base + "/");
  await page.locator("#qrBox img").waitFor();
  await eventually(async () => (await page.textContent("#pollStatus")) === "请使用「移动爱家」扫码…", { what: "the QR prompt" });
  await sim.confirmQr();
  await page.locator("#app").waitFor({ state: "visible", timeout: 30000 });
}

export function screenshotPath(name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}

// The text of an element, trimmed.
export async function text(page, selector) {
  return ((await page.textContent(selector)) || "").trim();
}
