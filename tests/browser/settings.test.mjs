// The settings page in headless Chromium against the real service and the
// camera-cloud simulator.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { DEVICE_LIST_PATH, eventually, loginThroughGate, screenshotPath, startAll, text } from "./harness.mjs";

const LIVING = "xxxxS_0a1b2c3d4e5f";
const STUDY = "xxxxS_000000000002";
const DOOR = "xxxxS_000000000003";

function devices(sim, ids = [LIVING, STUDY, DOOR]) {
  const port = Number(new URL(sim.base).port);
  const all = {
    [LIVING]: { deviceid: LIVING, devicename: "客厅", onlineStatus: "Online", region: sim.base + "/cds/live",
                iplist: [{ channelname: "1080p", relayport: port }] },
    [STUDY]: { deviceid: STUDY, devicename: "书房 <i>&amp;</i>", onlineStatus: "available" },
    [DOOR]: { deviceId: DOOR, devicetitle: "门口", onlineStatus: "on" },
  };
  return ids.map((id) => all[id]);
}

async function toastSays(page, expected) {
  await eventually(async () => {
    const shown = await page.locator("#toast").isVisible();
    const said = await text(page, "#toast");
    return shown && (typeof expected === "string" ? said === expected : expected.test(said));
  }, { what: `the toast ${expected}` });
}

async function ticked(page) {
  return page.locator("#camList .cam").evaluateAll((all) => all.filter((r) => r.querySelector("input").checked).map((r) => r.dataset.id));
}

// Clicks save and returns the body that the page sent.
async function saveAndCapture(page) {
  const sent = page.waitForRequest((r) => r.url().endsWith("/api/settings") && r.method() === "PUT");
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "PUT");
  await page.locator("#btnSave").click();
  const body = (await sent).postDataJSON();
  await answered;
  return body;
}

test("settings page", { timeout: 300000 }, async (t) => {
  const env = await startAll(t, {});
  const { page, sim, service } = env;
  await sim.setDevices(devices(sim));
  await loginThroughGate(env);

  await t.test("it loads the settings, the cameras, the estimate and the recording state", async () => {
    await page.goto(service.base + "/settings");
    assert.equal(await page.title(), "录像设置 · Vorlaine");
    await eventually(async () => (await page.locator("#camList .cam").count()) === 3, { what: "three camera rows" });
    assert.equal(await page.locator("#recordDir").inputValue(), service.recordings);
    assert.equal(await page.locator("#bitrate").inputValue(), "1.5");
    assert.equal(await page.locator("#storage").inputValue(), "1700");
    assert.equal(await page.locator("#reserve").inputValue(), "10");
    assert.equal(await page.locator("#segment").inputValue(), "10");
    assert.equal(await text(page, "#storageHint"), "本地模式可填写任意可写目录。");
    await eventually(async () => (await text(page, "#loginHint")).startsWith("已登录（13800138000）"), { what: "the login hint" });

    const rows = await page.locator("#camList .cam").evaluateAll((all) => all.map((r) => ({
      name: r.querySelector(".label").textContent, line: r.querySelector(".id").textContent,
      online: r.querySelector(".dot").classList.contains("on"),
    })));
    assert.deepEqual(rows, [
      { name: "客厅", line: LIVING + " · 1080p", online: true },
      { name: "书房 <i>&amp;</i>", line: STUDY + " · 720p", online: true },
      { name: "门口", line: DOOR + " · 720p", online: false },
    ]);
    assert.equal(await page.locator("#camList i").count(), 0);

    await eventually(async () => (await text(page, "#eDetail")).startsWith("可用空间 1530 GB（已预留 10%）· "), { what: "the estimate" });
    assert.equal(await text(page, "#eCams"), "0");
    await eventually(async () => (await text(page, "#recDetail")).startsWith("有录像凭证，等待开录 · 当前无路在录 · "), { what: "the record status" });
    assert.notEqual(await text(page, "#uMax"), "—");
  });

  await t.test("path chips fill the folder field; typing does not move the highlight", async () => {
    const chips = page.locator("#pathChips .chip");
    assert.equal(await chips.count(), 1);
    assert.equal(await text(page, "#pathChips .chip"), "默认录像目录 · " + service.recordings);
    assert.equal(await chips.first().getAttribute("title"), service.recordings);
    assert.equal(await chips.first().evaluate((c) => c.classList.contains("on")), true);

    await page.locator("#recordDir").fill("/tmp/elsewhere");
    assert.equal(await chips.first().evaluate((c) => c.classList.contains("on")), true);
    await chips.first().click();
    assert.equal(await page.locator("#recordDir").inputValue(), service.recordings);
    assert.equal(await chips.first().evaluate((c) => c.classList.contains("on")), true);
  });

  await t.test("while typing, the estimate shows only the answer to the latest values", async () => {
    let held = null;
    let release;
    const released = new Promise((r) => { release = r; });
    await page.route("**/api/settings/estimate", async (route) => {
      const body = route.request().postDataJSON();
      if (body.storage_gb === 100 && !held) {
        held = route;
        await released;
      }
      await route.continue();
    });
    const storage = page.locator("#storage");
    await storage.fill("100");
    await eventually(() => held, { what: "the first estimate to be held" });
    await storage.fill("200");
    await eventually(async () => (await text(page, "#eDetail")).startsWith("可用空间 180 GB（已预留 10%）"), { what: "the second estimate" });

    const late = page.waitForEvent("requestfinished", (r) => r.url().endsWith("/api/settings/estimate") && r.postDataJSON().storage_gb === 100);
    release();
    await late;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.ok((await text(page, "#eDetail")).startsWith("可用空间 180 GB（已预留 10%）"), await text(page, "#eDetail"));
    await page.unroute("**/api/settings/estimate");
  });

  await t.test("saving toasts for a selection and for none, and reports a refusal", async () => {
    await page.locator("#camList .cam", { hasText: "客厅" }).click();  // the whole row toggles its box
    assert.deepEqual(await ticked(page), [LIVING]);
    await eventually(async () => (await text(page, "#eCams")) === "1", { what: "one camera in the estimate" });
    await page.locator("#storage").fill("1700");
    let body = await saveAndCapture(page);
    assert.deepEqual(body, {
      record_dir: service.recordings, bitrate_mbps: 1.5, storage_gb: 1700, reserve_percent: 10, segment_minutes: 10,
      auto_record: true, record_all: false, selected_device_ids: [LIVING],
    });
    await toastSays(page, "已保存，勾选摄像头将自动录像");
    await eventually(async () => (await text(page, "#recDetail")).includes("客厅: "), { what: "the recorder line" });
    await page.screenshot({ path: screenshotPath("settings.png"), fullPage: true });

    // Empty fields send their defaults; the service keeps its normalised values.
    await page.locator("#btnSelectNone").click();
    assert.deepEqual(await ticked(page), []);
    for (const id of ["#bitrate", "#storage", "#segment"]) await page.locator(id).fill("");
    body = await saveAndCapture(page);
    assert.equal(body.bitrate_mbps, 1.5);
    assert.equal(body.storage_gb, 0);
    assert.equal(body.segment_minutes, 10);
    assert.deepEqual(body.selected_device_ids, []);
    await toastSays(page, "已保存（未勾选摄像头）");
    assert.equal(await page.locator("#storage").inputValue(), "1700");
    assert.equal(await page.locator("#btnSave").isDisabled(), false);

    await page.locator("#recordDir").fill("/proc/vorlaine-not-here");
    await saveAndCapture(page);
    await toastSays(page, /^保存失败：.*目录/);
    assert.equal(await page.locator("#btnSave").isDisabled(), false);
    await page.locator("#pathChips .chip").first().click();
  });

  await t.test("a stored selection is pruned only after a device load succeeds", async () => {
    // The service knows all three cameras and keeps the living room and the study.
    await page.locator("#btnSelectAll").click();
    await page.locator("#camList .cam", { hasText: "门口" }).click();
    assert.deepEqual(await ticked(page), [LIVING, STUDY]);
    await saveAndCapture(page);
    await toastSays(page, "已保存，勾选摄像头将自动录像");

    // The study leaves the account; the vendor's device list then fails.
    await sim.setDevices(devices(sim, [LIVING, DOOR]));
    await sim.addFault({ path: DEVICE_LIST_PATH, kind: "status", status: 500, count: 50 });
    const settingsAnswer = page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "GET");
    await page.reload();
    assert.deepEqual((await (await settingsAnswer).json()).selected_device_ids, [LIVING, STUDY]);
    await eventually(async () => (await text(page, "#camList")).startsWith("加载失败："), { what: "the failed device load" });
    assert.match(await text(page, "#camList"), /获取设备失败/);
    await eventually(async () => (await text(page, "#eCams")) === "2", { what: "the whole selection to count" });
    let body = await saveAndCapture(page);
    assert.deepEqual(body.selected_device_ids, [LIVING, STUDY]);

    // Once the list loads, the study is dropped from the selection.
    await sim.clearFaults();
    await page.reload();
    await eventually(async () => (await page.locator("#camList .cam").count()) === 2, { what: "two camera rows" });
    await eventually(async () => (await text(page, "#eCams")) === "1", { what: "the pruned count" });
    assert.deepEqual(await ticked(page), [LIVING]);
    body = await saveAndCapture(page);
    assert.deepEqual(body.selected_device_ids, [LIVING]);
  });

  await t.test("prune deletes the oldest files over the quota, then finds nothing to do", async () => {
    await page.locator("#btnSelectNone").click();
    await page.locator("#storage").fill("0.01");  // 10.24 MiB, 9.2 MiB of it usable
    await saveAndCapture(page);
    await toastSays(page, "已保存（未勾选摄像头）");
    const day = path.join(service.recordings, "旧_xxxxS_cccccccccccc", "2020-01-01");
    fs.mkdirSync(day, { recursive: true });
    ["000000.flv", "001000.flv", "002000.flv"].forEach((name, i) => {
      const file = path.join(day, name);
      fs.writeFileSync(file, Buffer.alloc(4 << 20, 7));
      const when = new Date(Date.UTC(2020, 0, 1, 0, i * 10));
      fs.utimesSync(file, when, when);
    });

    let answer = page.waitForResponse((r) => r.url().endsWith("/api/record/prune"));
    await page.locator("#btnPrune").click();
    const result = await (await answer).json();
    assert.ok(result.deleted.length > 0, JSON.stringify(result));
    await toastSays(page, `已删 ${result.deleted.length} 个旧文件`);
    assert.equal(fs.existsSync(path.join(day, "000000.flv")), false, "the oldest goes first");
    const mb = (result.freed_bytes / 1048576).toFixed(1);
    await eventually(async () => (await text(page, "#recWarn")) === `最近清理删除 ${result.deleted.length} 个文件，释放 ${mb} MB`,
                     { what: "the prune line" });

    answer = page.waitForResponse((r) => r.url().endsWith("/api/record/prune"));
    await page.locator("#btnPrune").click();
    await answer;
    await toastSays(page, "无需清理");
  });

  await t.test("stopping background recording asks first: declined sends nothing, accepted stops and leaves", async () => {
    await page.locator("#camList .cam", { hasText: "客厅" }).click();
    await saveAndCapture(page);
    const stops = [];
    page.on("request", (r) => { if (r.url().includes("/api/record/stop")) stops.push(r.url()); });

    const asked = [];
    page.once("dialog", (d) => { asked.push([d.type(), d.message()]); d.dismiss(); });
    await page.locator("#btnStopBg").click();
    await eventually(() => asked.length === 1, { what: "the confirmation" });
    assert.deepEqual(asked[0], ["confirm", "确定停止后台 24h 录像？停止后需重新扫码才会再录。"]);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(stops, []);
    assert.ok(page.url().endsWith("/settings"));
    assert.equal((await (await page.request.get(service.base + "/api/status")).json()).background_recording, true);

    page.once("dialog", (d) => d.accept());
    await page.locator("#btnStopBg").click();
    await toastSays(page, "已停止后台录像");
    await page.waitForURL(service.base + "/");
    await page.locator("#gate").waitFor({ state: "visible" });
    assert.equal(stops.length, 1);
    const status = await (await page.request.get(service.base + "/api/status")).json();
    assert.equal(status.logged_in, false);
    assert.equal(status.background_recording, false);
    assert.equal(status.record_auth, false);
  });
});
