// Records for the screen tests: built on a snapshot the core answered, so the
// page sees every key the core writes, with jobs and printers put in.

import assert from "node:assert/strict";
import { test } from "node:test";

const HOUR = 3_600_000;

/** A job as the core writes it; `over` replaces keys. */
export function job(id, over = {}) {
  const now = Date.now();
  return {
    id,
    clientJobId: `tablet-${id}`,
    deviceName: "Booth Tablet 1",
    target: "auto",
    role: "main",
    routeNote: null,
    state: "queued",
    copies: 1,
    copyGroupId: null,
    copyIndex: 0,
    copyTotal: 1,
    sourceW: 1200,
    sourceH: 1800,
    bytes: 2_400_000,
    mime: "image/jpeg",
    sha256: `${id.padEnd(8, "0")}e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855`.slice(0, 64),
    frameWMm: 101.6,
    frameHMm: 152.4,
    outputIntent: "borderless",
    eventId: "ev-1",
    eventName: "Wedding",
    reprintOf: null,
    spoolerTicket: "",
    printedGeometry: null,
    printedDeviceName: null,
    warnings: [],
    error: null,
    createdAtMs: now - HOUR,
    finishedAtMs: null,
    sender: null,
    printReport: null,
    timeline: null,
    // The console names the sending tablet from senderName.
    senderName: over.deviceName ?? "Booth Tablet 1",
    routeReason: null,
    ...over,
  };
}

export const GEOMETRY = {
  sheetWMm: 101.6, sheetHMm: 152.4, printableWMm: 101.6, printableHMm: 152.4,
  marginXMm: 0, marginYMm: 0, dpiX: 300, dpiY: 300, borderless: true,
};

/** A printer bound to a role. */
export function binding(role, over = {}) {
  return {
    role,
    deviceName: role === "main" ? "DS_RX1" : "EPSON_L8050",
    displayName: role === "main" ? "Studio Dye-Sub RX1" : "Photo Inkjet L8050",
    port: "usb://printer",
    driver: "driver",
    driverVersion: "1.0",
    settingsBytes: 512,
    scalePercent: 100,
    copiesInDriver: 1,
    paperLabel: "4x6",
    geometry: role === "main" ? GEOMETRY : { ...GEOMETRY, printableWMm: 97.6, printableHMm: 148.4, marginXMm: 2, marginYMm: 2, borderless: false, dpiY: 600 },
    health: { kind: "ok" },
    updatedAtMs: Date.now(),
    attention: null,
    driverBorderlessScale: null,
    ...over,
  };
}

/** A queue that shows every group of the list. */
export function busyQueue() {
  const now = Date.now();
  const min = 60_000;
  return [
    job("lane-main", { state: "spoolerAccepted", createdAtMs: now - 9 * min, spoolerTicket: "DS_RX1-41" }),
    job("unknown", {
      state: "unknownAfterSend", createdAtMs: now - 30 * min, finishedAtMs: now - 20 * min,
      routeNote: "Printer utama sibuk; dialihkan ke printer kedua", role: "second", deviceName: "Booth Tablet 2",
      spoolerTicket: "EPSON_L8050-7", printedGeometry: { ...GEOMETRY, borderless: false, printableWMm: 97.6, printableHMm: 148.4, marginXMm: 2, marginYMm: 2 },
    }),
    job("failed", {
      state: "failed", createdAtMs: now - 40 * min, finishedAtMs: now - 39 * min,
      error: "RENDER_FAILED: gambar tidak dapat dibaca", warnings: ["Foto lebih kecil dari ukuran frame"],
    }),
    job("wait-2", { state: "queued", createdAtMs: now - 2 * min, copies: 2 }),
    job("wait-1", {
      state: "waitingPrinter", createdAtMs: now - 5 * min, copies: 1, copyIndex: 1, copyTotal: 3,
      copyGroupId: "g1", routeNote: "Menunggu printer utama siap",
    }),
    job("reprint", {
      state: "rendering", role: "second", createdAtMs: now - 1 * min, reprintOf: "failed",
      deviceName: "Booth Tablet 2",
    }),
    job("done", { state: "completed", createdAtMs: now - 50 * min, finishedAtMs: now - 10 * min, spoolerTicket: "DS_RX1-40", printedGeometry: GEOMETRY }),
  ];
}

/**
 * Waits until the page has read the core's snapshot: from then on it shows
 * every "snapshot" event, so a test's pushed snapshot is not lost to the
 * page's first read.
 */
export async function ready(page) {
  await page.locator('main[aria-busy="false"]').waitFor();
}

/**
 * Shows `snap` on every page as the core's push would. The test host holds
 * the core's own pushes back from then on, so the page shows the test's
 * state (and only what the page itself asks of the core changes it) until
 * `release(host)`. Every file that pushes releases after each test.
 */
export async function push(host, snap) {
  await host.control("snapshot", { method: "POST", body: JSON.stringify(snap) });
}

/** Gives the pages back to the core: its latest snapshot at once, its later pushes as they come. */
export async function release(host) {
  await host.control("release", { method: "POST" });
}

/** Pushes `snap` once the page is ready and waits until `check(arg)` holds in the page. */
export async function pushUntil(host, page, snap, check, arg) {
  await ready(page);
  await push(host, snap);
  return page.waitForFunction(check, arg);
}

/** Pushes `snap`, clicks the Queue row of its job `id` and answers the drawer once it is open. */
export async function clickRow(host, page, snap, id) {
  await ready(page);
  await push(host, snap);
  await page.locator(`[data-job="${id}"]`).click();
  const drawer = page.getByRole("dialog");
  await drawer.waitFor();
  return drawer;
}

/** The snapshot the core answers now. */
export function realSnapshot(page) {
  return page.evaluate(() => window.__KESTROVA__.invoke("get_snapshot", {}));
}

/** Waits until two reads of the core's snapshot a moment apart agree, and answers it. */
export async function settledSnapshot(page) {
  let last = JSON.stringify(await realSnapshot(page));
  for (let i = 0; i < 20; i += 1) {
    await page.waitForTimeout(300);
    const now = JSON.stringify(await realSnapshot(page));
    if (now === last) return JSON.parse(now);
    last = now;
  }
  return JSON.parse(last);
}

/**
 * The settled snapshot once the tablet server listens, or after 15 s without:
 * a port still held by a host that is ending makes the core retry its bind
 * after 2, 4 and 8 s, and a snapshot taken before that reads not serving.
 */
export async function servingSnapshot(page) {
  for (let waited = 0; waited < 15000 && !(await realSnapshot(page)).server.serving; waited += 250) {
    await page.waitForTimeout(250);
  }
  return settledSnapshot(page);
}

/**
 * Checks that the core handles each of `names`: a command that exists answers
 * a missing-argument text (or its value), an unknown one "Command … not found".
 * Every command the page calls exists, so an unknown one adds a failing test
 * to the calling file (and the tests that use it run, and fail, too): it is
 * never skipped. Only pass commands that refuse an empty argument object or
 * change nothing on a fresh host.
 */
export async function missingCommands(page, names) {
  const missing = [];
  for (const name of names) {
    const answer = await page.evaluate(
      (n) => window.__KESTROVA__.invoke(n, {}).then(() => "", (e) => String(e)),
      name,
    );
    if (answer === `Command ${name} not found`) missing.push(name);
  }
  test("the core handles every command this file calls", () => {
    assert.deepEqual(missing, [], `the core does not handle ${missing.join(", ")}`);
  });
}

/**
 * A tablet (`tablet`: its id and name) registers with the core's tablet server and sends one small photo.
 * The page only draws the photo: its security policy keeps it off other origins.
 */
export async function uploadFromTablet(page, port, { clientJobId, copies = 1, tablet = { id: "e2e-tablet", name: "E2E Tablet" } }) {
  const jpeg = await page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 600;
    canvas.height = 900;
    const g = canvas.getContext("2d");
    g.fillStyle = "#0069b4";
    g.fillRect(0, 0, 600, 900);
    return canvas.toDataURL("image/jpeg", 0.8).split(",")[1];
  });
  const base = `http://127.0.0.1:${port}`;
  const reg = await fetch(`${base}/v1/devices/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ deviceId: tablet.id, deviceName: tablet.name }),
  }).then((r) => r.json());
  const form = new FormData();
  form.append("metadata", new Blob([JSON.stringify({ clientJobId, copies, target: "auto" })], { type: "application/json" }));
  form.append("file", new Blob([Buffer.from(jpeg, "base64")], { type: "image/jpeg" }), "photo.jpg");
  const res = await fetch(`${base}/v1/jobs`, { method: "POST", headers: { Authorization: `Bearer ${reg.token}` }, body: form });
  return { status: res.status, body: await res.json() };
}

/** Calls a command of the page's bridge and resolves to its answer. */
export const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__KESTROVA__.invoke(c, a), [cmd, args]);

/** The console's toasts. */
export const toast = (page) => page.locator('div[aria-live="polite"] > div');

/** Polls `check` until it gives something truthy, and resolves to that; throws after `timeout` ms. */
export async function waitFor(what, check, { timeout = 30000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}
