// The live screen as the guests see it: the live window's page (the bridge
// label "live") fed by the real core, with photos sent by a tablet.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";
import { missingCommands, realSnapshot } from "./fixtures.mjs";

const EVENT = { eventId: "ev-live", eventName: "Rina & Bayu" };
const SHOTS = resolve(import.meta.dirname, "../test-results");

const host = await startHost();
const browser = await launchBrowser();
const console_ = await openConsole(browser.browser, host);
await missingCommands(console_.page, [
  "open_live_gallery", "list_gallery_items", "get_job_thumbnail", "save_live_config", "live_qr_png",
]);
// The tablet server may take a moment to listen.
let server = (await realSnapshot(console_.page)).server;
for (let i = 0; i < 20 && !server.serving; i += 1) {
  await new Promise((r) => setTimeout(r, 250));
  server = (await realSnapshot(console_.page)).server;
}
const { serving, port } = server;

after(async () => {
  await browser.close();
  await host.stop();
});

// The tablet port is fixed: while another program holds it, no photo can be sent here.
const needsServer = serving ? false : "needs the tablet server";

const invoke = (cmd, args) =>
  console_.page.evaluate(([c, a]) => window.__KESTROVA__.invoke(c, a), [cmd, args]);

let token = null;
/** A tablet sends one photo of the event, drawn in the given hue; answers the job id. */
async function upload(n, { hue = (n * 47) % 360, landscape = false } = {}) {
  const jpeg = await console_.page.evaluate(([h, wide]) => {
    const c = document.createElement("canvas");
    c.width = wide ? 1200 : 800;
    c.height = wide ? 800 : 1200;
    const g = c.getContext("2d");
    const grad = g.createLinearGradient(0, 0, c.width, c.height);
    grad.addColorStop(0, `hsl(${h} 65% 72%)`);
    grad.addColorStop(1, `hsl(${(h + 50) % 360} 55% 40%)`);
    g.fillStyle = grad;
    g.fillRect(0, 0, c.width, c.height);
    g.fillStyle = "rgb(255 255 255 / 0.7)";
    g.beginPath();
    g.arc(c.width * 0.38, c.height * 0.42, c.width * 0.12, 0, Math.PI * 2);
    g.arc(c.width * 0.64, c.height * 0.45, c.width * 0.1, 0, Math.PI * 2);
    g.fill();
    return c.toDataURL("image/jpeg", 0.85).split(",")[1];
  }, [hue, landscape]);
  const base = `http://127.0.0.1:${port}`;
  if (token === null) {
    const reg = await fetch(`${base}/v1/devices/register`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ deviceId: "live-tablet", deviceName: "Booth Tablet" }),
    }).then((r) => r.json());
    token = reg.token;
  }
  const form = new FormData();
  form.append("metadata", new Blob([JSON.stringify({
    clientJobId: `live-${n}`, copies: 1, target: "auto", ...EVENT,
  })], { type: "application/json" }));
  form.append("file", new Blob([Buffer.from(jpeg, "base64")], { type: "image/jpeg" }), `photo-${n}.jpg`);
  const res = await fetch(`${base}/v1/jobs`, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: form });
  const body = await res.json();
  assert.ok(res.status === 200 || res.status === 201, JSON.stringify(body));
  return body.id;
}

/** The job ids on the wall in slot order. */
const wallOrder = (page) =>
  page.$$eval(".kv-live-tile", (tiles) =>
    tiles
      .filter((t) => !t.querySelector(".kv-live-enter")?.getAnimations().some((a) => a.effect?.getKeyframes().at(-1)?.opacity === "0"))
      .map((t) => [Number(t.dataset.slot), t.dataset.job])
      .sort((a, b) => a[0] - b[0])
      .map(([, id]) => id));

async function waitForWall(page, ids) {
  const want = JSON.stringify(ids);
  for (let i = 0; i < 100; i += 1) {
    if (JSON.stringify(await wallOrder(page)) === want) return;
    await page.waitForTimeout(150);
  }
  assert.deepEqual(await wallOrder(page), ids);
}

const uploaded = [];
let live;

test("the live window's page stands by while nothing is on air", async () => {
  const { page, context, problems } = await openConsole(browser.browser, host, { label: "live", width: 1280, height: 720 });
  await page.locator(".kv-live-standby").getByText(/Layar live siap|The live screen is ready/).waitFor();
  // The console's own chrome is not there, and the glows drift behind the text.
  assert.equal(await page.locator("header").count(), 0);
  // The three glows are one layer: three radial gradients over the canvas.
  assert.equal(await page.locator(".kv-live-glow").count(), 1);
  const glows = await page.locator(".kv-live-glow").evaluate((el) => getComputedStyle(el).backgroundImage);
  assert.equal(glows.match(/radial-gradient/g)?.length, 3);
  assert.deepEqual(problems, []);
  await context.close();
});

test("photos a tablet sends to the live event land on the wall, newest first", {
  skip: needsServer,
}, async () => {
  live = await openConsole(browser.browser, host, { label: "live", width: 1600, height: 900 });
  const { page, problems } = live;
  await page.locator(".kv-live-standby").waitFor();

  await invoke("open_live_gallery", { ...EVENT, display: null });
  await page.locator(".kv-live-title", { hasText: EVENT.eventName }).waitFor();
  await page.locator(".kv-live-empty").waitFor();

  for (let n = 1; n <= 3; n += 1) {
    uploaded.unshift(await upload(n));
    await waitForWall(page, uploaded);
  }
  // The newest is spotlighted as a new arrival, with its badge.
  const spot = page.locator(".kv-live-spot-print").last();
  assert.equal(await spot.getAttribute("data-job"), uploaded[0]);
  await spot.locator(".kv-live-badge").waitFor();
  await page.locator("[data-live-count]").filter({ hasText: "3" }).waitFor();

  // Reading order: slot 0 sits left of slot 1 on the same row.
  const boxes = await page.$$eval(".kv-live-tile", (tiles) =>
    Object.fromEntries(tiles.map((t) => [t.dataset.job, t.getBoundingClientRect().x])));
  assert.ok(boxes[uploaded[0]] < boxes[uploaded[1]]);

  // The pictures are the real display previews of the core.
  await page.locator(`.kv-live-tile[data-job="${uploaded[0]}"] img.kv-print-ready`).waitFor();
  assert.deepEqual(problems, []);
});

test("every palette and density dresses the screen", {
  skip: needsServer,
}, async () => {
  if (!live) live = await openConsole(browser.browser, host, { label: "live", width: 1600, height: 900 });
  const { page, problems } = live;
  if ((await realSnapshot(console_.page)).live === null) await invoke("open_live_gallery", { ...EVENT, display: null });
  for (let n = uploaded.length + 1; n <= 24; n += 1) uploaded.unshift(await upload(n, { landscape: n % 9 === 0 }));
  // The newest photos fill the grid (at least the twelve a balanced wall aims at).
  for (let i = 0; ; i += 1) {
    const order = await wallOrder(page);
    if (order.length >= 12 && JSON.stringify(order) === JSON.stringify(uploaded.slice(0, order.length))) break;
    assert.ok(i < 100, `the wall shows ${JSON.stringify(order)}`);
    await page.waitForTimeout(150);
  }
  mkdirSync(SHOTS, { recursive: true });

  const look = {
    title: "", subtitle: "Sabtu, 12 Desember · Balai Kartini", qrSource: "custom",
    customUrl: "https://www.photos.example.org/rina-bayu", caption: "", spotlight: true,
  };
  const canvas = { ivory: "rgb(246, 242, 236)", pearl: "rgb(243, 244, 247)", blush: "rgb(248, 237, 234)", sage: "rgb(238, 241, 234)", midnight: "rgb(14, 16, 20)" };
  for (const theme of Object.keys(canvas)) {
    await invoke("save_live_config", { eventId: EVENT.eventId, config: { ...look, theme, density: "standard" } });
    await page.waitForFunction((c) => getComputedStyle(document.querySelector(".kv-live")).backgroundColor === c, canvas[theme]);
    await page.waitForTimeout(1800);
    // A saved look keeps the spotlight's picture in view (the same photo gets no second load).
    await page.locator(".kv-live-spot-print img.kv-print-ready").waitFor({ timeout: 3000 });
    await page.screenshot({ path: join(SHOTS, `palette-${theme}.png`) });
  }
  // The QR card: the picture of the link, the default caption and the host without "www.".
  await page.locator(".kv-live-qr-code img").waitFor();
  await page.locator(".kv-live-qr-host", { hasText: /^photos\.example\.org$/ }).waitFor();

  const tiles = {};
  for (const density of ["airy", "standard", "dense"]) {
    await invoke("save_live_config", { eventId: EVENT.eventId, config: { ...look, theme: "ivory", density } });
    await page.waitForTimeout(2600);
    tiles[density] = await page.locator(".kv-live-tile").count();
    await page.screenshot({ path: join(SHOTS, `density-${density}.png`) });
  }
  assert.ok(tiles.airy >= 6 && tiles.airy < tiles.standard && tiles.standard < tiles.dense, JSON.stringify(tiles));
  assert.ok(tiles.dense <= 24);

  // No QR link: no card.
  await invoke("save_live_config", { eventId: EVENT.eventId, config: { ...look, qrSource: "off", theme: "ivory", density: "standard" } });
  await page.locator(".kv-live-qr").waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
});
