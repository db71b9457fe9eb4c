// What the console shows against the real core, measured in the browser: a
// stopped print queue reads stopped (the private print scheduler pauses a
// real queue), the photo dialog follows the job, the Drive copy switch shows
// what is stored, and nothing covers or spills at the window sizes operators
// use (1180 x 780, 960 x 640, the live window at 1280 x 720). Screenshots go
// to KESTROVA_SHOTS when set (else web/test-results).
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { startHost, startCupsd, launchBrowser, openConsole } from "./harness.mjs";
import { binding, invoke, job, pushUntil, realSnapshot, release, servingSnapshot, settledSnapshot, toast, uploadFromTablet, waitFor } from "./fixtures.mjs";

const SHOTS = process.env.KESTROVA_SHOTS ?? resolve(import.meta.dirname, "../test-results");
mkdirSync(SHOTS, { recursive: true });

const cups = await startCupsd();
await cups.command("add Photo_A pass Photo Printer A");
const host = await startHost({ env: cups.env });
const browser = await launchBrowser();

after(async () => {
  await browser.close();
  await host.stop();
  await cups.stop();
});
// A test's pushed snapshot holds the core's own back only while that test runs.
afterEach(() => release(host));

async function open({ width = 1180, height = 780, lang = "en", dark = false } = {}) {
  const opened = await openConsole(browser.browser, host, { width, height });
  if (dark) await opened.page.emulateMedia({ colorScheme: "dark" });
  await opened.page.getByRole("tab", { name: /^Setup/ }).waitFor();
  if ((await opened.page.evaluate(() => document.documentElement.lang)) !== lang) {
    await opened.page.getByRole("button", { name: lang === "en" ? "Ganti bahasa ke English" : "Switch language to Indonesian" }).click();
  }
  return opened;
}

/** Boxes of everything `selector` matches, as plain numbers. */
const boxes = (page, selector) =>
  page.locator(selector).evaluateAll((els) =>
    els.map((e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, text: (e.innerText ?? e.textContent ?? "").trim().slice(0, 40) };
    }),
  );
const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;

let photos = [];
// Why the tablet server is not there, as the core's own warnings say (its
// port taken, say), so a skipped test tells what to look at.
let noServer = "needs the tablet server";
async function ensurePhotos(page, count) {
  const base = await servingSnapshot(page);
  if (!base.server.serving) {
    noServer = `needs the tablet server (${base.warnings.join("; ") || "no warning"})`;
    return false;
  }
  while (photos.length < count) {
    const r = await uploadFromTablet(page, base.server.port, { clientJobId: `e2e-truth-${photos.length}` });
    assert.ok(r.status === 201 || r.status === 200, JSON.stringify(r));
    photos.push(r.body.id);
  }
  return true;
}

test("a paused print queue reads stopped with its reason, holds its job in view and gives no estimate", async (t) => {
  const { page, context, problems } = await open({ lang: "id" });
  if (!(await ensurePhotos(page, 0))) return t.skip(noServer);
  await host.control("panel", { method: "POST", body: JSON.stringify({ queue: "Photo_A" }) });
  await invoke(page, "configure_role", { role: "main" });
  await cups.command("pause Photo_A");

  const base = await settledSnapshot(page);
  for (let i = 0; i < 3; i += 1) {
    const r = await uploadFromTablet(page, base.server.port, { clientJobId: `e2e-paused-${i}` });
    assert.ok(r.status === 201 || r.status === 200, JSON.stringify(r));
  }
  await page.getByRole("tab", { name: /^Antrian/ }).click();
  const lane = page.locator('[data-lane="main"]');
  await waitFor("the main lane to read stopped with a job on it", async () =>
    (await lane.getAttribute("data-state")) === "stopped" && (await lane.getAttribute("data-lane-job")) !== null,
  );
  // The lane reads stopped from the queue's health first; the attention
  // check's words, which then take the lane's and the rows' place, follow.
  const snap = await waitFor("the attention check to see the paused queue", async () => {
    const now = await realSnapshot(page);
    return now.roles.find((b) => b.role === "main")?.attention ? now : null;
  });
  const main = snap.roles.find((b) => b.role === "main");
  const reason = main.attention.message;
  assert.ok(reason, JSON.stringify(main));
  await lane.locator("[data-reason]").getByText(reason).waitFor();
  // The way out is in the lane itself: the command for this queue and its CUPS page.
  await lane.locator("[data-reason]")
    .getByText("di halaman CUPS http://localhost:631/printers/Photo_A atau dengan perintah cupsenable Photo_A.")
    .waitFor();
  assert.match(await lane.getAttribute("aria-label"), /Antrean dihentikan$/);
  assert.equal(await page.locator("[data-eta]").count(), 0);
  // The jobs behind it say why they do not move.
  await page.locator("[data-held]").first().getByText(reason).waitFor();
  await page.screenshot({ path: `${SHOTS}/queue-paused.png`, fullPage: true });

  // A pushed snapshot with known paces and a job on each stopped lane: still no estimate.
  const now = Date.now();
  const attention = { code: "paused", message: "Antrean printer ini dijeda di komputer. Lanjutkan antreannya agar cetakan keluar." };
  const state = {
    ...snap,
    roles: [binding("main", { health: { kind: "offline", detail: "Antrian dijeda di CUPS" } }), binding("second", { attention })],
    lanes: [{ role: "main", sheetMs: 40_000, samples: 4 }, { role: "second", sheetMs: 44_000, samples: 4 }],
    jobs: [
      job("on-main", { state: "spoolerAccepted", createdAtMs: now - 60_000 }),
      job("on-second", { state: "spooling", role: "second", createdAtMs: now - 50_000 }),
      job("behind", { state: "waitingPrinter", createdAtMs: now - 40_000 }),
    ],
  };
  await pushUntil(host, page, state, () =>
    [...document.querySelectorAll("[data-lane]")].map((e) => e.dataset.state).join() === "stopped,stopped"
    && [...document.querySelectorAll("[data-lane]")].map((e) => e.dataset.laneJob).join() === "on-main,on-second"
    && document.querySelector("[data-eta]") === null
    && document.querySelector('[data-job="behind"] [data-held]')?.innerText.includes("Antrian dijeda di CUPS"),
  );
  await cups.command("resume Photo_A");
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

test("the photo dialog shows the state the job has now", async (t) => {
  const { page, context } = await open();
  if (!(await ensurePhotos(page, 1))) return t.skip(noServer);
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.getByRole("button", { name: "Open the photos in No event" }).click();
  const id = photos[0];
  await page.locator(`[data-job="${id}"]`).click();
  const status = page.getByRole("dialog").locator('[data-field="status"]');
  await status.waitFor();
  const snap = await realSnapshot(page);
  const jobs = snap.jobs.filter((j) => j.id !== id);
  const listed = (await status.innerText()).trim();
  // Whatever the list said when it loaded, the dialog follows the snapshot.
  for (const state of ["completed", "failed"]) {
    await pushUntil(host, page, { ...snap, jobs: [job(id, { state }), ...jobs] },
      (want) => document.querySelector('[role="dialog"] [data-field="status"]')?.innerText.trim() === want,
      state === "completed" ? "Spooler completed" : "Failed before it was sent");
  }
  assert.notEqual(listed, "");
  await context.close();
});

test("the Drive copy switch goes back to the stored value when the change fails", async (t) => {
  const { page, context } = await open();
  if (!(await ensurePhotos(page, 1))) return t.skip(noServer);
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.getByRole("button", { name: "Open the photos in No event" }).click();
  const share = page.locator('[data-block="driveShare"]');
  await share.waitFor();
  const toggle = share.getByRole("switch", { name: "Copy this event's photos to Google Drive" });
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  // The page is told a Drive folder is chosen while the core has none: the
  // core refuses to switch the event on.
  const snap = await realSnapshot(page);
  await pushUntil(host, page, { ...snap, drive: { ...snap.drive, root: "/nowhere/Drive" } },
    () => !document.querySelector('[data-block="driveShare"] [role="switch"]')?.disabled);
  await toggle.click();
  await toast(page).getByText(/Google Drive/).waitFor();
  await waitFor("the switch to be enabled again", async () => !(await toggle.isDisabled()) || (await toggle.getAttribute("aria-checked")) === "false");
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  await context.close();
});

for (const [width, height] of [[1180, 780], [960, 640]]) {
  test(`at ${width} x ${height} the job dock stays below the headers and its cards inside it; captions end with an ellipsis`, async (t) => {
    const { page, context, problems } = await open({ width, height });
    if (!(await ensurePhotos(page, 3))) return t.skip(noServer);
    await page.getByRole("tab", { name: /^Gallery/ }).click();
    await page.getByRole("button", { name: "Open the photos in No event" }).click();
    await page.locator("[data-job] img").first().waitFor();

    // Four new jobs arrive, one of them the second copy of a split on a printer with a long name.
    const snap = await realSnapshot(page);
    const now = Date.now();
    const fresh = [
      job("dock-copy", { state: "spoolerAccepted", createdAtMs: now, copies: 1, copyIndex: 2, copyTotal: 2, copyGroupId: "g" }),
      job("dock-send", { state: "rendering", role: "second", createdAtMs: now - 1000 }),
      job("dock-fail", { state: "failed", createdAtMs: now - 2000, error: "RENDER_FAILED: gambar tidak dapat dibaca" }),
      job("dock-wait", { state: "queued", createdAtMs: now - 3000 }),
    ];
    const roles = [
      binding("main", { displayName: "Studio Dye-Sublimation Photo Printer RX1 HS (ballroom, left table)" }),
      binding("second"),
    ];
    const faults = async () => {
      await pushUntil(host, page, { ...snap, roles, jobs: [...fresh, ...snap.jobs] },
        () => document.querySelectorAll("[data-card]").length === 3);
      // The cards' entrance has ended (the steppers' own loops run on).
      await page.waitForFunction(() => document.querySelector("[data-dock]").getAnimations({ subtree: true })
        .every((a) => a.effect?.getComputedTiming().endTime === Infinity || a.playState === "finished"));
      const found = [];
      const dock = (await boxes(page, "[data-dock]"))[0];
      const cards = await boxes(page, "[data-card]");
      const covered = [
        ...(await boxes(page, 'header:first-of-type button, header:first-of-type [role="tab"]')),
        ...(await boxes(page, '[data-screen="gallery"] > header button')),
      ];
      for (const card of cards) {
        for (const b of covered) if (overlaps(card, b)) found.push(`card over ${b.text}: ${JSON.stringify([card, b])}`);
        if (card.right > dock.right + 0.5 || card.left < dock.left - 0.5) found.push(`card wider than the dock: ${JSON.stringify([card, dock])}`);
      }
      for (let i = 1; i <= cards.length; i += 1) {
        const box = (await boxes(page, `[data-card]:nth-of-type(${i})`))[0];
        const parts = await boxes(page, `[data-card]:nth-of-type(${i}) button, [data-card]:nth-of-type(${i}) [data-printer-line] > *`);
        for (const part of parts) if (part.right > box.right + 0.5 || part.left < box.left - 0.5) found.push(`spills out of its card: ${part.text}`);
      }
      if (!(await page.locator('[data-card="dock-copy"] [data-printer-line]').getByText("Copy 2 of 2").isVisible())) found.push("no copy note");
      return found;
    };
    assert.deepEqual(await faults(), []);

    // Every cut text is one run of text ending with an ellipsis, never a cut flex row.
    const cut = await page.locator("[data-job] p, [data-job] span").evaluateAll((els) =>
      els.filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow !== "visible")
        .map((e) => ({ text: e.innerText, display: getComputedStyle(e).display, ellipsis: getComputedStyle(e).textOverflow })),
    );
    for (const c of cut) assert.ok(c.ellipsis === "ellipsis" && c.display !== "flex", JSON.stringify(c));

    await page.screenshot({ path: `${SHOTS}/gallery-dock-${width}.png` });
    assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
    await context.close();
  });
}

test("at 960 x 640 the live panel shows every display, a photo in its spotlight and every palette on the dark theme", async (t) => {
  const { page, context } = await open({ width: 960, height: 640, dark: true });
  if (!(await ensurePhotos(page, 3))) return t.skip(noServer);
  await host.control("displays", {
    method: "POST",
    body: JSON.stringify({
      displays: [
        { name: "Layar Uji", x: 0, y: 0, width: 1920, height: 1080 },
        { name: "TV Ballroom", x: 1920, y: 0, width: 3840, height: 2160 },
      ],
      main: 0,
    }),
  });
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.getByRole("button", { name: "Open the photos in No event" }).click();
  await page.locator("[data-live-button]").click();
  const panel = page.locator("[data-live-panel]");
  await panel.locator('[data-field="title"]').waitFor();
  await panel.locator("[data-mini-spot] img").waitFor();

  const column = (await boxes(page, "[data-live-panel] > div.grid > div:first-child"))[0];
  const choices = await boxes(page, "[data-live-panel] [data-display]");
  assert.equal(choices.length, 3);
  for (const c of choices) assert.ok(inside(c, column), `display choice cut: ${JSON.stringify([c, column])}`);

  // The darkest palette's swatch stands out from its pill on the dark theme.
  const contrast = await page.locator('[data-theme-pill="midnight"] [data-swatch]').evaluate((el) => {
    // The ring's colour as painted over the panel, against the panel itself.
    const paint = (...colours) => {
      const g = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
      for (const c of colours) { g.fillStyle = c; g.fillRect(0, 0, 1, 1); }
      const c = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      const [r, gr, b] = g.getImageData(0, 0, 1, 1).data;
      return 0.2126 * c(r) + 0.7152 * c(gr) + 0.0722 * c(b);
    };
    const ground = getComputedStyle(el.closest("[data-live-panel]")).backgroundColor;
    const a = paint(ground);
    const b = paint(ground, getComputedStyle(el).borderTopColor);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });
  assert.ok(contrast >= 1.8, `midnight swatch contrast ${contrast}`);
  await page.screenshot({ path: `${SHOTS}/live-panel-960.png` });
  await context.close();
});

test("the live window's control bar leaves the head free at 1280 x 720", async (t) => {
  const { page, context } = await open();
  if (!(await ensurePhotos(page, 3))) return t.skip(noServer);
  await invoke(page, "open_live_gallery", { eventId: null, eventName: "Tanpa Event", display: null });
  const live = await openConsole(browser.browser, host, { label: "live", width: 1280, height: 720 });
  await live.page.locator("[data-live-count]").waitFor();
  await live.page.waitForTimeout(3000); // the photos' entrances, for the picture
  await live.page.mouse.move(600, 300);
  await live.page.mouse.move(640, 320);
  await live.page.locator(".kv-live-bar-shown").waitFor();
  const bar = (await boxes(live.page, ".kv-live-bar"))[0];
  for (const part of await boxes(live.page, ".kv-live-head > *")) {
    assert.ok(!overlaps(bar, part), `the bar covers ${part.text}`);
  }
  await live.page.screenshot({ path: `${SHOTS}/live-window-1280.png` });
  await invoke(page, "close_live_gallery");
  await live.context.close();
  await context.close();
});
