// The live preview page in headless Chromium against the real service and the
// camera-cloud simulator with its stand-in player script.
import assert from "node:assert/strict";
import { test } from "node:test";
import { eventually, loginThroughGate, screenshotPath, startAll, text } from "./harness.mjs";

const LIVING = "xxxxS_0a1b2c3d4e5f";  // the simulator has a relay for this camera
const MARKUP_NAME = "客厅 <b>&\"'";

function fiveDevices(sim) {
  const port = Number(new URL(sim.base).port);
  return [
    { deviceid: LIVING, devicename: MARKUP_NAME, onlineStatus: "Available", region: sim.base + "/cds/live",
      iplist: [{ channelname: "720p", relayport: port }], shareid: "" },
    { deviceid: "xxxxS_000000000002", devicename: "书房", onlineStatus: "On" },
    { deviceId: "xxxxS_000000000003", devicetitle: "门口 <script>window.__injected = 1</script>", onlineStatus: "1" },
    { deviceid: "xxxxS_000000000004", devicename: "阳台", onlineStatus: "on" },
    { deviceid: "xxxxS_000000000005", devicename: "车库", onlineStatus: 0 },
  ];
}

function manyDevices(n) {
  return Array.from({ length: n }, (_, i) => ({
    deviceid: "xxxxS_1000000000" + String(i).padStart(2, "0"), devicename: "摄像头 " + (i + 1), onlineStatus: "available",
  }));
}

const calls = (page, op) => page.evaluate((o) => (window.__webplayerCalls || []).filter((c) => !o || c.op === o), op);
const livePlayers = (page) => page.evaluate(() => (window.__webplayers || []).filter((p) => p.state !== "destroyed"));

async function gridShape(page) {
  return page.evaluate(() => {
    const grid = document.getElementById("gridWrap");
    const style = getComputedStyle(grid);
    return {
      rows: style.gridTemplateRows.split(" ").filter(Boolean).length,
      cols: style.gridTemplateColumns.split(" ").filter(Boolean).length,
      cells: [...grid.children].map((c) => (c.classList.contains("empty") ? c.textContent : "cam:" + c.querySelector(".cap").textContent)),
    };
  });
}

async function waitPlayInfo(page, expected) {
  await eventually(async () => (await text(page, "#playInfo")) === expected, { what: `playInfo "${expected}"` });
}

test("live preview page", { timeout: 300000 }, async (t) => {
  const env = await startAll(t, {});
  const { page, sim, service } = env;
  await sim.setDevices(fiveDevices(sim));

  await t.test("the gate shows a QR code and polling through the simulator reaches the application area", async () => {
    await page.goto(service.base + "/");
    assert.equal(await page.title(), "Vorlaine");
    const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.src).filter(Boolean));
    assert.deepEqual(scripts, [sim.base + "/player/WebPlayer.js?t=20200422"]);

    const img = page.locator("#qrBox img");
    await img.waitFor();
    assert.equal(await img.getAttribute("alt"), "login qr");
    assert.match(await img.getAttribute("src"), /^\/api\/qr\/image\?t=\d+$/);
    await eventually(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), { what: "the QR image to load" });
    await eventually(async () => (await text(page, "#pollStatus")) === "请使用「移动爱家」扫码…", { what: "the scan prompt" });
    assert.equal(await text(page, "#statusText"), "请扫码登录");
    assert.equal(await page.locator("#mainNav").isVisible(), false);
    assert.equal(await page.locator("#app").isVisible(), false);

    // A few polls answer "waiting" before the phone app confirms.
    await eventually(async () => (await text(page, "#pollStatus")) !== "请使用「移动爱家」扫码…", { what: "a first poll" });
    await sim.confirmQr();
    await page.locator("#app").waitFor({ state: "visible", timeout: 30000 });
    assert.equal(await text(page, "#pollStatus"), "登录成功 · 5 路");
    assert.equal(await text(page, "#statusText"), "已登录 13800138000");
    assert.equal(await page.locator("#gate").isVisible(), false);
    assert.equal(await page.locator("#mainNav").isVisible(), true);
    assert.deepEqual(await page.locator("#mainNav a").allTextContents(), ["预览", "回放", "设置"]);
  });

  await t.test("the device list shows online dots and names with markup characters as text", async () => {
    const rows = page.locator("#deviceList .dev");
    await eventually(async () => (await rows.count()) === 5, { what: "five device rows" });
    const seen = await rows.evaluateAll((all) => all.map((r) => ({
      name: r.querySelector(".name").textContent,
      id: r.querySelector(".id").textContent,
      online: r.querySelector(".dot").classList.contains("on"),
      ticked: r.querySelector("input").checked,
      button: r.querySelector("button").textContent,
    })));
    assert.deepEqual(seen.map((r) => r.name), [MARKUP_NAME, "书房", "门口 <script>window.__injected = 1</script>", "阳台", "车库"]);
    assert.deepEqual(seen.map((r) => r.id), [LIVING, "xxxxS_000000000002", "xxxxS_000000000003", "xxxxS_000000000004", "xxxxS_000000000005"]);
    assert.deepEqual(seen.map((r) => r.online), [true, true, true, false, false]);
    assert.ok(seen.every((r) => r.ticked && r.button === "单路"), "nothing was selected, so every device is");
    assert.equal(await page.locator("#deviceList b, #deviceList script").count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    const session = await (await page.request.get(service.base + "/api/session")).json();
    const listCalls = await calls(page, "getDeviceList");
    assert.deepEqual(listCalls[0].options, { productKey: session.productKey, token: session.sdToken });

    // Unticking the only ticked device ticks every device again.
    for (const i of [1, 2, 3, 4]) await rows.nth(i).locator("input").uncheck();
    assert.deepEqual(await rows.evaluateAll((all) => all.map((r) => r.querySelector("input").checked)), [true, false, false, false, false]);
    assert.equal(await rows.nth(0).evaluate((r) => r.classList.contains("sel")), true);
    await rows.nth(0).locator("input").click();
    assert.deepEqual(await rows.evaluateAll((all) => all.map((r) => r.querySelector("input").checked)), [true, true, true, true, true]);
  });

  await t.test("all five devices fill a 2x3 wall whose sixth cell is empty; players get exactly the listed options", async () => {
    const session = await (await page.request.get(service.base + "/api/session")).json();
    const before = (await calls(page, "new")).length;
    await page.locator("#gridToolbar button", { hasText: "全部" }).click();
    assert.equal(await page.locator("#gridToolbar button.on").textContent(), "全部");
    await waitPlayInfo(page, "宫格 5（2×3）· 已开 5/5 路");
    const shape = await gridShape(page);
    assert.equal(shape.rows, 2);
    assert.equal(shape.cols, 3);
    assert.deepEqual(shape.cells, ["cam:" + MARKUP_NAME, "cam:书房", "cam:门口 <script>window.__injected = 1</script>", "cam:阳台", "cam:车库", "空位 6"]);
    assert.equal(await page.locator("#gridWrap b, #gridWrap script").count(), 0);

    const made = (await calls(page, "new")).slice(before);
    assert.equal(made.length, 5);
    const mounts = await page.locator("#gridWrap .mount").evaluateAll((all) => all.map((m) => m.id));
    made.forEach((call, i) => {
      assert.match(call.options.playerContainer, /^#liveMount_\d+_\d+$/);
      assert.equal(call.options.playerContainer, "#" + mounts[i]);
      assert.ok(mounts[i].startsWith(`liveMount_${i}_`));
      assert.deepEqual(call.options, {
        productKey: session.productKey,
        token: session.sdToken,
        deviceId: [LIVING, "xxxxS_000000000002", "xxxxS_000000000003", "xxxxS_000000000004", "xxxxS_000000000005"][i],
        playerContainer: "#" + mounts[i],
        hasAudio: true,
        hasBaseUI: false,
        platform: "zedididIV",
        runtimeEnv: "pro",
        shareId: "",
        debug: false,
      });
    });
    const started = (await calls(page, "playLive")).map((c) => c.player);
    for (const call of made) assert.ok(started.includes(call.player), "every player is started with playLive");
    assert.equal((await livePlayers(page)).length, 5);
    await page.screenshot({ path: screenshotPath("preview.png"), fullPage: true });
  });

  await t.test("three devices on the preset 9 give a 3x3 wall with empty cells 4 to 9", async () => {
    const rows = page.locator("#deviceList .dev");
    await rows.nth(3).locator("input").uncheck();
    await rows.nth(4).locator("input").uncheck();
    await page.locator("#gridToolbar button", { hasText: /^9$/ }).click();
    assert.equal(await page.locator("#gridToolbar button.on").textContent(), "9");
    await waitPlayInfo(page, "宫格 9（3×3）· 已开 3/3 路");
    const shape = await gridShape(page);
    assert.equal(shape.rows, 3);
    assert.equal(shape.cols, 3);
    assert.deepEqual(shape.cells.slice(3), ["空位 4", "空位 5", "空位 6", "空位 7", "空位 8", "空位 9"]);
    assert.equal((await livePlayers(page)).length, 3, "the earlier wall's players are gone");
  });

  await t.test("thirty devices on the preset 4 show only the first four", async () => {
    await sim.setDevices(manyDevices(30));
    await page.locator("#btnRefresh").click();
    await eventually(async () => (await page.locator("#deviceList .dev").count()) === 30, { what: "thirty rows" });
    await page.locator("#btnAllPreview").click();  // a wall of 30 starts opening...
    await page.locator("#gridToolbar button", { hasText: /^4$/ }).click();  // ...and gives way to 4 cells
    await waitPlayInfo(page, "宫格 4（2×2）· 已开 4/4 路");
    const shape = await gridShape(page);
    assert.equal(shape.rows, 2);
    assert.equal(shape.cols, 2);
    assert.deepEqual(shape.cells, ["cam:摄像头 1", "cam:摄像头 2", "cam:摄像头 3", "cam:摄像头 4"]);
    await eventually(async () => (await livePlayers(page)).length === 4, { what: "only the four players to stay" });
    assert.deepEqual((await livePlayers(page)).map((p) => p.deviceId),
                     ["xxxxS_100000000000", "xxxxS_100000000001", "xxxxS_100000000002", "xxxxS_100000000003"]);
  });

  await t.test("a custom size of 0, 100 or nothing becomes 1, 64 and 1", async () => {
    const custom = page.locator("#gridCustom");
    assert.equal(await custom.getAttribute("placeholder"), "自定义");
    const enter = async (value) => {
      await custom.fill(value);
      await custom.dispatchEvent("change");
    };
    await enter("0");
    assert.equal(await custom.inputValue(), "1");
    assert.deepEqual(await page.locator("#gridToolbar button.on").allTextContents(), ["1"]);
    let shape = await gridShape(page);
    assert.deepEqual([shape.rows, shape.cols, shape.cells.length], [1, 1, 1]);

    await enter("100");
    assert.equal(await custom.inputValue(), "64");
    assert.equal(await page.locator("#gridToolbar button.on").count(), 0, "64 is no preset");
    shape = await gridShape(page);
    assert.deepEqual([shape.rows, shape.cols, shape.cells.length], [8, 8, 64]);
    assert.deepEqual(shape.cells.slice(30, 32), ["空位 31", "空位 32"]);

    await enter("");
    assert.equal(await custom.inputValue(), "1");
    shape = await gridShape(page);
    assert.deepEqual([shape.rows, shape.cols, shape.cells.length], [1, 1, 1]);
    await waitPlayInfo(page, "宫格 1（1×1）· 已开 1/1 路");
    await eventually(async () => (await livePlayers(page)).length === 1, { what: "one player" });
  });

  await t.test("stopping while a wall is still opening leaves no player", async () => {
    await sim.setDevices(fiveDevices(sim));
    await page.locator("#btnRefresh").click();
    await eventually(async () => (await page.locator("#deviceList .dev").count()) === 5, { what: "five rows" });
    const before = (await calls(page, "new")).length;
    await page.locator("#btnAllPreview").click();
    await eventually(async () => (await calls(page, "new")).length > before, { what: "the first player of the run" });
    await page.locator("#btnStopAll").click();
    assert.equal(await text(page, "#playInfo"), "已停止预览");
    assert.equal(await page.locator("#gridWrap > *").count(), 0);

    // The run notices at its next wait and releases the player it had just made.
    await eventually(async () => {
      const players = await page.evaluate(() => window.__webplayers);
      return players.length > 0 && players.every((p) => p.state === "destroyed");
    }, { what: "every player to be destroyed" });
    const made = (await calls(page, "new")).length;
    await page.waitForTimeout(1500);  // longer than a run's waits; nothing may open meanwhile
    assert.equal((await calls(page, "new")).length, made, "the stale run opened no further player");
    assert.equal((await livePlayers(page)).length, 0);
    assert.equal(await text(page, "#playInfo"), "已停止预览");
    assert.equal(await page.locator("#gridWrap > *").count(), 0);
    const stopped = await page.evaluate(() => window.__webplayerCalls.filter((c) => c.op === "destroy").map((c) => c.player));
    for (const p of await page.evaluate(() => window.__webplayers)) assert.ok(stopped.includes(p.id));
  });

  await t.test("logging out goes back to the gate and background recording goes on", async () => {
    await page.request.get(service.base + "/api/settings");  // the recording folder gets its default
    const saved = await page.request.put(service.base + "/api/settings", { data: { selected_device_ids: [LIVING] } });
    assert.equal(saved.status(), 200, await saved.text());
    await page.locator("#btnAllPreview").click();
    await waitPlayInfo(page, "宫格 5（2×3）· 已开 5/5 路");

    await page.locator("#btnLogout").click();
    await page.locator("#gate").waitFor({ state: "visible" });
    assert.equal(await page.locator("#app").isVisible(), false);
    assert.equal(await page.locator("#mainNav").isVisible(), false);
    assert.equal(await text(page, "#statusText"), "请扫码登录");
    await page.locator("#qrBox img").waitFor();
    assert.equal((await livePlayers(page)).length, 0);

    const status = await (await page.request.get(service.base + "/api/status")).json();
    assert.equal(status.logged_in, false);
    assert.equal(status.background_recording, true);
    const cookies = await env.context.cookies(service.base);
    assert.equal(cookies.filter((c) => c.name === "varo_web").length, 0);
  });
});
