// The live setup panel and the job dock on the Gallery screen, against the
// real core: photos from a tablet, a background picked through the scripted
// file dialog, the live window sent to a scripted second display.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";
import { missingCommands, realSnapshot, waitFor } from "./fixtures.mjs";

const SHOTS = resolve(import.meta.dirname, "../test-results");
mkdirSync(SHOTS, { recursive: true });

const host = await startHost();
const browser = await launchBrowser();
const probe = await openConsole(browser.browser, host);
await missingCommands(probe.page, [
  "list_gallery_events", "list_gallery_items", "get_live_config", "save_live_config",
  "open_live_gallery", "set_live_background", "live_background",
]);
// The tablet server may take a moment to listen.
let server = (await realSnapshot(probe.page)).server;
for (let i = 0; i < 20 && !server.serving; i += 1) {
  await new Promise((r) => setTimeout(r, 250));
  server = (await realSnapshot(probe.page)).server;
}
const { serving, port } = server;

after(async () => {
  await browser.close();
  await host.stop();
});

// The tablet port is fixed: while another program holds it, no photo can be sent here.
const needsServer = serving ? false : "needs the tablet server";
const EVENT = { eventId: "ev-panel", eventName: "Pesta Kebun" };
const log = () => host.control("log");

/** A JPEG drawn in the page, as bytes. */
async function jpeg(page, hue, w = 800, h = 1200) {
  const b64 = await page.evaluate(([hh, ww, hgt]) => {
    const c = document.createElement("canvas");
    c.width = ww;
    c.height = hgt;
    const g = c.getContext("2d");
    const grad = g.createLinearGradient(0, 0, ww, hgt);
    grad.addColorStop(0, `hsl(${hh} 60% 70%)`);
    grad.addColorStop(1, `hsl(${(hh + 60) % 360} 50% 35%)`);
    g.fillStyle = grad;
    g.fillRect(0, 0, ww, hgt);
    return c.toDataURL("image/jpeg", 0.85).split(",")[1];
  }, [hue, w, h]);
  return Buffer.from(b64, "base64");
}

let token = null;
/** A tablet sends photo n of the event; the picture is drawn in `page`. */
async function upload(page, n, event = EVENT) {
  const base = `http://127.0.0.1:${port}`;
  if (token === null) {
    const reg = await fetch(`${base}/v1/devices/register`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ deviceId: "panel-tablet", deviceName: "Booth Tablet" }),
    }).then((r) => r.json());
    token = reg.token;
  }
  const form = new FormData();
  form.append("metadata", new Blob([JSON.stringify({ clientJobId: `panel-${n}`, copies: 1, target: "auto", ...event })], { type: "application/json" }));
  form.append("file", new Blob([await jpeg(page, (n * 53) % 360)], { type: "image/jpeg" }), `p${n}.jpg`);
  const res = await fetch(`${base}/v1/jobs`, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: form });
  const body = await res.json();
  assert.ok(res.status === 200 || res.status === 201, JSON.stringify(body));
  return body.id;
}

/** The console in English, on the Gallery screen with the event open. */
async function openGallery({ prepare } = {}) {
  const opened = await openConsole(browser.browser, host, { width: 1280, height: 860, prepare });
  const { page } = opened;
  await page.getByRole("tab", { name: /^(Setup|Koneksi|Pengaturan)/ }).first().waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
    await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
  }
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  return opened;
}

const toast = (page, text) => page.locator('[role="status"]').getByText(text).waitFor();

test("the panel dresses the live screen, picks a background and sends it to the second display", {
  skip: needsServer,
}, async () => {
  const { page, context, problems } = await openGallery();
  const photos = [];
  for (let n = 1; n <= 4; n += 1) photos.unshift(await upload(page, n));
  await host.control("displays", {
    method: "POST",
    body: JSON.stringify({
      displays: [
        { name: "Layar Uji", x: 0, y: 0, width: 1920, height: 1080 },
        { name: "TV Ballroom", x: 1920, y: 0, width: 1920, height: 1080 },
      ],
      main: 0,
    }),
  });

  await page.getByRole("button", { name: `Open the photos in ${EVENT.eventName}` }).click();
  await page.getByRole("button", { name: "Go live" }).click();
  const panel = page.locator("[data-live-panel]");
  const title = panel.locator('[data-field="title"]');
  await title.waitFor();
  assert.equal(await title.getAttribute("placeholder"), EVENT.eventName);

  // The television is the target; this display is named as such.
  assert.equal(await panel.locator('[data-display="1"]').getAttribute("aria-pressed"), "true");
  await panel.locator('[data-display="0"]').getByText("1920×1080 · this display").waitFor();

  await title.fill("Kebun & Cahaya");
  await panel.locator('[data-theme-pill="midnight"]').click();
  await panel.locator('[data-density="dense"]').click();
  assert.equal(await panel.locator("[data-miniature]").getAttribute("data-miniature"), "midnight");

  // The background is stored at once and on its own: the title stays unsaved.
  const picture = join(host.dir, "ballroom.jpg");
  writeFileSync(picture, await jpeg(page, 30, 1600, 900));
  await host.control("dialog", { method: "POST", body: JSON.stringify(picture) });
  await panel.getByRole("button", { name: "Choose a picture…" }).click();
  await panel.locator("[data-background-state]").getByText("Background picture set").waitFor();
  assert.ok((await log()).some((l) => l.startsWith("dialog:open:")));
  await panel.getByRole("button", { name: "Save", exact: true }).waitFor();
  await panel.locator("[data-miniature] img").first().waitFor();
  assert.equal((await realSnapshot(page)).live, null);

  // Going live saves the look first, then opens the window full screen on the television.
  await panel.getByRole("button", { name: "Go live" }).click();
  await toast(page, "The live screen is open.");
  await waitFor("the live window on display 1", async () => (await log()).includes("live:open:1:true"));
  const live = (await realSnapshot(page)).live;
  assert.equal(live.eventId, EVENT.eventId);
  assert.equal(live.config.title, "Kebun & Cahaya");
  assert.equal(live.config.theme, "midnight");
  assert.equal(live.config.density, "dense");
  assert.ok(live.config.backgroundRev > 0);
  await panel.locator("[data-on-air]").waitFor();
  await panel.getByRole("button", { name: "Save", exact: true }).waitFor({ state: "detached" });
  await page.screenshot({ path: join(SHOTS, "live-panel.png") });

  // What the television shows.
  const screen = await openConsole(browser.browser, host, { label: "live", width: 1920, height: 1080 });
  await screen.page.locator(".kv-live-title", { hasText: "Kebun & Cahaya" }).waitFor();
  await screen.page.locator(".kv-live-backdrop img").waitFor();
  await waitFor("the newest photos on the wall", async () => (await screen.page.locator(".kv-live-tile").count()) === 4);
  await screen.page.locator(`.kv-live-tile[data-job="${photos[0]}"] img.kv-print-ready`).waitFor();
  await screen.page.waitForTimeout(1500);
  await screen.page.screenshot({ path: join(SHOTS, "live-window-midnight.png") });
  assert.deepEqual(screen.problems, []);
  await screen.context.close();

  // A custom link the core refuses: its text arrives as a toast, nothing opens.
  const opens = (await log()).filter((l) => l.startsWith("live:open")).length;
  await panel.locator('[data-qr-source="custom"]').click();
  await panel.locator('[data-field="customUrl"]').fill("https://nodot");
  await panel.getByRole("button", { name: "Move here" }).click();
  await toast(page, "The QR link must be complete, begin with https://, have no spaces and be at most 512 characters.");
  assert.equal((await log()).filter((l) => l.startsWith("live:open")).length, opens);

  await panel.locator('[data-qr-source="off"]').click();
  await panel.getByRole("button", { name: "Stop" }).click();
  await toast(page, "The live screen is closed.");
  assert.equal((await realSnapshot(page)).live, null);
  assert.ok((await log()).includes("live:close"));
  await panel.locator("[data-on-air]").waitFor({ state: "detached" });

  // Opened again for the same event, the stored look comes back.
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Go live" }).click();
  await panel.locator('[data-field="title"]').waitFor();
  assert.equal(await panel.locator('[data-field="title"]').inputValue(), "Kebun & Cahaya");
  assert.equal(await panel.locator('[data-theme-pill="midnight"]').getAttribute("aria-pressed"), "true");
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

test("new prints appear in the dock over the gallery; old ones do not", {
  skip: needsServer,
}, async () => {
  await upload(probe.page, 90);
  const { page, context } = await openGallery();
  // Work that was there when the gallery opened is not news.
  await page.waitForTimeout(500);
  assert.equal(await page.locator("[data-card]").count(), 0);

  const fresh = [];
  for (let n = 91; n <= 94; n += 1) fresh.unshift(await upload(page, n));
  // The card pushed below the three newest flies out for a moment before it leaves the page.
  const cards = () => page.$$eval("[data-card]", (all) => all.map((c) => c.dataset.card));
  const newest = JSON.stringify(fresh.slice(0, 3));
  await waitFor("the three newest cards", async () => JSON.stringify(await cards()) === newest);
  await page.locator("[data-dock-more]").getByText("+1 more, on the Queue tab").waitFor();
  assert.deepEqual(await cards(), fresh.slice(0, 3));

  // Dismissing a card lets the next one in.
  await page.locator(`[data-card="${fresh[0]}"]`).getByRole("button", { name: "Dismiss" }).click();
  const next = JSON.stringify(fresh.slice(1, 4));
  await waitFor("the fourth card in place of the dismissed one", async () => JSON.stringify(await cards()) === next);
  await page.locator("[data-dock-more]").waitFor({ state: "detached" });
  await page.waitForTimeout(400); // the arriving card's slide
  await page.screenshot({ path: join(SHOTS, "live-dock.png") });
  await context.close();
});

test("each card of the dock waits for its own command only", { skip: needsServer }, async () => {
  // The answers of the photo downloads are held on the bridge until the test lets each through.
  const asked = new Map(); // call id → job id
  const held = new Map(); // job id → lets the answer through
  const { page, context } = await openGallery({
    prepare: (p) => p.routeWebSocket(/\/__bridge/, (ws) => {
      const core = ws.connectToServer();
      ws.onMessage((m) => {
        const call = JSON.parse(m);
        if (call.kind === "invoke" && call.cmd === "get_job_file_base64") asked.set(call.id, JSON.parse(call.args).jobId);
        core.send(m);
      });
      core.onMessage((m) => {
        const jobId = asked.get(JSON.parse(m).id);
        if (jobId === undefined) ws.send(m);
        else held.set(jobId, () => ws.send(m));
      });
    }),
  });
  const [first, second] = [await upload(page, 95), await upload(page, 96)];
  const download = (id) => page.locator(`[data-card="${id}"]`).getByRole("button", { name: "Download" });
  const enabled = async (id) => !(await download(id).isDisabled());
  await download(first).click();
  await download(second).click();
  await waitFor("both answers asked for", async () => held.size === 2);
  assert.deepEqual([await enabled(first), await enabled(second)], [false, false]);

  held.get(first)();
  await waitFor("the first card free again", () => enabled(first));
  assert.equal(await enabled(second), false, "the second card still waits for its own answer");
  held.get(second)();
  await waitFor("the second card free again", () => enabled(second));
  await context.close();
});
