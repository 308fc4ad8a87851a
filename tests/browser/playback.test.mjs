// The playback page in headless Chromium against the real service: segments
// recorded from the simulated camera by the service itself, converted by
// real ffmpeg.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { eventually, loginThroughGate, screenshotPath, startAll, text } from "./harness.mjs";

const LIVING = "xxxxS_0a1b2c3d4e5f";
const ALPHA = "Alpha_xxxxS_aaaaaaaaaaaa";
const MARKUP = "Beta <b>&'\"_xxxxS_bbbbbbbbbbbb";

// Every file below a folder.
function filesBelow(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f)).filter((f) => fs.statSync(f).isFile());
}

// Lets the service record the simulated living-room camera until its segment
// holds some seconds of video, then stops recording; returns the segment's bytes.
async function recordRealSegment(page, service) {
  await page.request.get(service.base + "/api/settings");
  let saved = await page.request.put(service.base + "/api/settings", { data: { selected_device_ids: [LIVING], segment_minutes: 1 } });
  assert.equal(saved.status(), 200, await saved.text());
  const file = await eventually(() => filesBelow(service.recordings).find((f) => f.endsWith(".flv") && fs.statSync(f).size > 150000),
                                { limitMs: 90000, what: "a recorded segment" });
  saved = await page.request.put(service.base + "/api/settings", { data: { selected_device_ids: [] } });
  assert.equal(saved.status(), 200, await saved.text());
  const bytes = fs.readFileSync(file);
  for (const entry of fs.readdirSync(service.recordings)) fs.rmSync(path.join(service.recordings, entry), { recursive: true, force: true });
  return bytes;
}

function put(root, rel, bytes) {
  const file = path.join(root, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
}

// A short H.264 MP4 that a browser plays by itself.
function smallMp4(dir) {
  const out = path.join(dir, "clip.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10",
                          "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", out]);
  return fs.readFileSync(out);
}

async function segmentRows(page) {
  return page.locator("#segList .seg").evaluateAll((all) => all.map((r) => ({
    time: r.querySelector(".time").textContent, name: r.querySelector(".file").textContent,
    size: r.querySelector(".size").textContent, active: r.classList.contains("on"),
  })));
}

const videoSrc = (page) => page.locator("#video").evaluate((v) => v.getAttribute("src") || "");

test("playback page", { timeout: 300000 }, async (t) => {
  const env = await startAll(t, {});
  const { page, service } = env;
  await loginThroughGate(env);
  const segment = await recordRealSegment(page, service);
  const root = service.recordings;
  put(root, `${ALPHA}/2024-05-01/080000.flv`, segment);
  put(root, `${ALPHA}/2024-05-02/090000.flv`, segment);       // A
  put(root, `${ALPHA}/2024-05-02/091000.flv`, segment);       // B
  put(root, `${ALPHA}/2024-05-02/092000.mp4`, smallMp4(env.dir));
  put(root, `${ALPHA}/2024-05-02/093000.flv`, Buffer.alloc(200, "x"));  // no FLV at all
  put(root, `${MARKUP}/2024-04-30/070000.flv`, segment);

  await t.test("the first camera and its latest date are chosen by themselves", async () => {
    await page.goto(service.base + "/playback");
    assert.equal(await page.title(), "回放 · Vorlaine");
    await eventually(async () => (await segmentRows(page)).length === 4, { what: "the segments of the latest date" });
    assert.equal(await text(page, "#dirHint"), "目录：" + root);
    const cams = await page.locator("#camList .cam").evaluateAll((all) => all.map((c) => ({
      name: c.querySelector(".name").textContent, meta: c.querySelector(".meta").textContent, on: c.classList.contains("on"),
    })));
    assert.deepEqual(cams, [
      { name: "Alpha", meta: "xxxxS_aaaaaaaaaaaa · 2 天 · 最新 2024-05-02", on: true },
      { name: "Beta <b>&'\"", meta: "xxxxS_bbbbbbbbbbbb · 1 天 · 最新 2024-04-30", on: false },
    ]);
    assert.equal(await page.locator("#camList b").count(), 0);
    assert.deepEqual(await page.locator("#dateChips .chip").allTextContents(), ["2024-05-01", "2024-05-02"]);
    assert.deepEqual(await page.locator("#dateChips .chip.on").allTextContents(), ["2024-05-02"]);
    const rows = await segmentRows(page);
    assert.deepEqual(rows.map((r) => [r.time, r.name]), [
      ["09:00:00", "090000.flv"], ["09:10:00", "091000.flv"], ["09:20:00", "092000.mp4"], ["09:30:00", "093000.flv"],
    ]);
    assert.ok(rows.every((r) => /^\d+(\.\d+)? MB$/.test(r.size) && !r.active));
    assert.equal(await text(page, "#playerPlaceholder"), "选择下方分段开始播放");
    assert.equal(await page.locator("#playerBusy").isVisible(), false);
  });

  await t.test("segment A, then B before A's conversion ends: only B plays, after a two-byte probe", async () => {
    // A's probe is held in the browser until B has played; its conversion
    // then runs on the service and its answer arrives late.
    let heldA = null;
    let releaseA;
    const releasedA = new Promise((r) => { releaseA = r; });
    await page.route(/playable\?rel=.*090000\.flv/, async (route) => {
      heldA = route;
      await releasedA;
      const response = await route.fetch();
      await route.fulfill({ response });
    });
    const requests = [];
    page.on("request", (r) => { if (r.url().includes("/api/playback/")) requests.push(r); });

    await page.locator("#segList .seg", { hasText: "090000.flv" }).click();
    await eventually(() => heldA, { what: "A's probe" });
    assert.equal(heldA.request().headers().range, "bytes=0-1");
    assert.equal(await page.locator("#playerBusy").isVisible(), true, "an FLV segment shows the busy layer");
    assert.equal(await text(page, "#playerBusy"), "正在转封装为可播放格式…");
    assert.equal(await page.locator("#playerPlaceholder").isVisible(), false);
    assert.match(await text(page, "#nowPlaying"), /^09:00:00 · 090000\.flv · \d+(\.\d+)? MB$/);

    await page.locator("#segList .seg", { hasText: "091000.flv" }).click();
    const src = await eventually(async () => {
      const s = await videoSrc(page);
      return s.includes("091000.flv") ? s : null;
    }, { limitMs: 60000, what: "B to reach the video element" });
    assert.match(src, /^\/api\/playback\/playable\?rel=.*091000\.flv&t=\d+$/);
    const toB = requests.filter((r) => r.url().includes("091000.flv"));
    assert.equal(toB[0].headers().range, "bytes=0-1", "the first request for B is the probe");
    assert.equal(toB[0].url(), service.base + src, "the video element gets the probed address");
    assert.equal(await page.locator("#playerBusy").isVisible(), false);
    assert.match(await text(page, "#nowPlaying"), /^09:10:00 · 091000\.flv · /);

    const lateA = page.waitForEvent("requestfinished", (r) => r.url().includes("090000.flv"));
    releaseA();
    await lateA;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.ok((await videoSrc(page)).includes("091000.flv"), "A's late answer does not replace B");
    assert.equal(await page.locator("#playerPlaceholder").isVisible(), false);
    assert.equal(await page.locator("#playerBusy").isVisible(), false);
    assert.match(await text(page, "#nowPlaying"), /^09:10:00 · 091000\.flv · /);
    assert.deepEqual((await segmentRows(page)).map((r) => r.active), [false, true, false, false]);
    await page.unroute(/playable\?rel=.*090000\.flv/);
    // A's conversion was done and cached beside the segment all the same.
    assert.ok(fs.existsSync(path.join(root, ALPHA, "2024-05-02", "090000.flv.play.mp4")));
  });

  await t.test("an MP4 segment shows no busy layer and plays from its file address", async () => {
    let held = null;
    let release;
    const released = new Promise((r) => { release = r; });
    await page.route(/file\?rel=.*092000\.mp4&t=/, async (route) => {
      if (!held) {
        held = route;
        await released;
      }
      await route.continue();
    });
    await page.locator("#segList .seg", { hasText: "092000.mp4" }).click();
    await eventually(() => held, { what: "the MP4 probe" });
    assert.equal(held.request().headers().range, "bytes=0-1");
    assert.equal(await page.locator("#playerBusy").isVisible(), false);
    release();
    await eventually(async () => (await videoSrc(page)).startsWith("/api/playback/file?rel="), { what: "the file address" });
    await page.unroute(/file\?rel=.*092000\.mp4&t=/);
    await eventually(() => page.locator("#video").evaluate((v) => v.readyState >= 2 && v.videoWidth === 320), { what: "a picture" });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: screenshotPath("playback.png"), fullPage: true });
  });

  await t.test("a failed conversion shows the service's text", async () => {
    await page.locator("#segList .seg", { hasText: "093000.flv" }).click();
    await eventually(() => page.locator("#playerPlaceholder").isVisible(), { limitMs: 60000, what: "the failure" });
    const shown = await text(page, "#playerPlaceholder");
    assert.ok(shown.startsWith("无法播放："), shown);
    const answer = await page.request.get(service.base + "/api/playback/playable?rel=" + encodeURIComponent(`${ALPHA}/2024-05-02/093000.flv`));
    assert.equal(answer.status(), 500);
    const raw = await answer.text();
    assert.match(raw, /转封装失败：/);
    assert.equal(shown, "无法播放：" + raw);
    assert.equal(await text(page, "#nowPlaying"), "09:30:00 · 093000.flv · 播放失败");
    assert.equal(await page.locator("#playerBusy").isVisible(), false);
  });

  await t.test("a camera named with markup characters is shown as text", async () => {
    await page.locator("#camList .cam", { hasText: "Beta" }).click();
    await eventually(async () => (await page.locator("#dateChips .chip.on").allTextContents()).join() === "2024-04-30", { what: "Beta's date" });
    await eventually(async () => (await segmentRows(page)).length === 1, { what: "Beta's segment" });
    assert.equal(await page.locator("#camList .cam.on .name").textContent(), "Beta <b>&'\"");
    assert.equal(await page.locator("#camList b").count(), 0);
  });
});
