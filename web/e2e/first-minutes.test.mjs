// The operator's first minutes with the real core: the first-run button, the
// start before the core's first answer, and the job drawer with its toasts on
// a small window.
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";
import { clickRow, job, pushUntil, release, settledSnapshot } from "./fixtures.mjs";

const host = await startHost();
const browser = await launchBrowser();

after(async () => {
  await browser.close();
  await host.stop();
});
// A test's pushed snapshot holds the core's own back only while that test runs.
afterEach(() => release(host));

test("the first-run button takes the operator to the main printer's choose button", async () => {
  const { page, context, problems } = await openConsole(browser.browser, host, { width: 960, height: 640 });
  const firstRun = page.locator('section[aria-labelledby="first-run-title"]');
  await firstRun.waitFor();
  await firstRun.getByRole("button").click();
  await page.waitForFunction(() => {
    const el = document.activeElement;
    if (!(el instanceof HTMLElement) || el.dataset.choose !== "main") return false;
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  });
  assert.deepEqual(problems, []);
  await context.close();
});

test("the simulation strip never shows before the core's first answer", async () => {
  const context = await browser.browser.newContext({ viewport: { width: 1180, height: 780 } });
  await context.addInitScript(() => {
    window.__stripSeen = false;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          const text = n.textContent ?? "";
          if (text.includes("Mode simulasi") || text.includes("Simulation mode")) window.__stripSeen = true;
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const page = await context.newPage();
  await page.goto(host.loginUrl);
  const snap = await settledSnapshot(page);
  assert.equal(snap.mock, false);
  await page.locator('main[aria-busy="false"]').waitFor();
  assert.equal(await page.evaluate(() => window.__stripSeen), false);
  await context.close();
});

test("the open drawer follows the job through the snapshots", async () => {
  const { page, context } = await openConsole(browser.browser, host);
  const base = await settledSnapshot(page);
  await page.getByRole("tab", { name: /^(Antrian|Queue)/ }).click();
  const waiting = { ...base, jobs: [job("follow", { state: "waitingPrinter" })] };
  const drawer = await clickRow(host, page, waiting, "follow");
  const cancel = drawer.locator("footer button");
  await drawer.locator('[data-tone="busy"]').first().waitFor();
  assert.equal(await cancel.isDisabled(), false);

  const cancelled = { ...base, jobs: [job("follow", { state: "canceled", finishedAtMs: Date.now() })] };
  await pushUntil(host, page, cancelled, () => {
    const dialog = document.querySelector('[role="dialog"]');
    return dialog?.querySelector("footer button")?.disabled === true;
  });
  assert.notEqual(await drawer.locator("[data-tone]").first().getAttribute("data-tone"), "busy");
  await context.close();
});

test("a toast raised from the drawer is above it, on a small window", async () => {
  const { page, context } = await openConsole(browser.browser, host, { width: 960, height: 640 });
  const base = await settledSnapshot(page);
  await page.getByRole("tab", { name: /^(Antrian|Queue)/ }).click();
  const ghost = { ...base, jobs: [job("ghost", { state: "queued" })] };
  const drawer = await clickRow(host, page, ghost, "ghost");
  await drawer.locator("footer button").click();
  const toast = page.locator('div[aria-live="polite"] > div');
  await toast.waitFor();
  // Every point of the toast is the toast's own, not the drawer's over it.
  const covered = await toast.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const points = [];
    for (const fx of [0.05, 0.25, 0.5, 0.75, 0.95]) points.push([r.left + r.width * fx, r.top + r.height / 2]);
    return points.filter(([x, y]) => !el.contains(document.elementFromPoint(x, y)));
  });
  assert.deepEqual(covered, []);
  assert.equal(await drawer.isVisible(), true);
  await context.close();
});
