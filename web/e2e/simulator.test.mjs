// The development simulator and the pace probe in a plain browser, against
// the built page served as static files: a booth in a browser tab, with the
// page's clock installed and Math.random fixed so every step is known. With
// the shell's bridge present (the test host) neither piece is ever asked for.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { launchBrowser, openConsole, startHost, testhostPath } from "./harness.mjs";
import { toast } from "./fixtures.mjs";
import { serveStatic } from "./static-server.mjs";

const T0 = Date.UTC(2026, 4, 9, 14, 0, 0);
const DEV_CHUNK = /\/assets\/(simulator|perf)-[0-9a-f]{8}\.js$/;

let server, browser;
before(async () => {
  server = await serveStatic();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * Opens the page with `query` in English. With the clock (the default) time
 * stands still until `step` runs the simulator's 250 ms ticks; Math.random
 * answers 0.5 unless `random` queues other answers.
 */
async function openSim(query, { clock = true } = {}) {
  const context = await browser.browser.newContext({ viewport: { width: 1180, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  // The browser's own favicon probe is not the page's.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text());
  });
  await page.addInitScript(() => {
    localStorage.setItem("kestrova.locale", "en");
    Math.random = () => 0.5;
  });
  if (clock) {
    await page.clock.install({ time: T0 });
    await page.clock.pauseAt(T0 + 1000);
  }
  await page.goto(`${server.origin}/index.html?${query}`);
  await page.getByRole("tab", { name: /^Setup/ }).waitFor();
  // The simulator ticks every 250 ms from the moment it loaded; a step lands
  // exactly on the next tick, whatever small time ran in between.
  let ticks = 0;
  return {
    page,
    context,
    problems,
    step: async (n = 1) => {
      ticks += n;
      const now = await page.evaluate(() => Date.now());
      await page.clock.runFor(T0 + 1000 + 250 * ticks - now);
    },
    /** Closes the job drawer: its exit waits on animation frames, a few of which are run. */
    closeDrawer: async () => {
      await page.keyboard.press("Escape");
      for (let i = 0; i < 12 && (await drawer(page).count()) > 0; i += 1) await page.clock.runFor(16);
      await drawer(page).waitFor({ state: "detached" });
    },
    random: (...values) => page.evaluate((q) => { Math.random = () => (q.length ? q.shift() : 0.5); }, values),
  };
}

const rows = (page) =>
  page.locator("[data-job]").evaluateAll((els) => els.map((e) => [e.dataset.job, e.querySelector("[data-tone]").innerText]));
const lane = (page, role) => page.locator(`[data-lane="${role}"]`);
const laneStates = (page) => page.locator("[data-lane]").evaluateAll((els) => els.map((e) => e.dataset.state));
const drawer = (page) => page.getByRole("dialog");

async function lanePicture(page, role) {
  const src = await lane(page, role).locator("img").getAttribute("src");
  assert.match(src, /^data:image\/svg\+xml;base64,/);
  return Buffer.from(src.split(",")[1], "base64").toString();
}

test("a rush on two printers: rows, lanes, counts, pace and pops", async () => {
  const { page, context, problems, step, closeDrawer } = await openSim("sim=rush&seed=5");
  await page.getByText("Simulation mode — nothing is really printed on this computer.").waitFor();
  await page.getByRole("tab", { name: "Queue (5)" }).click();
  await page.locator('[data-job="sim-5"]').waitFor();
  assert.deepEqual(await rows(page), [1, 2, 3, 4, 5].map((n) => [`sim-${n}`, "Waiting in the queue"]));
  await page.locator("[data-waiting]").getByText("5 waiting").waitFor();
  await page.getByText("+1", { exact: true }).waitFor();
  assert.deepEqual(await laneStates(page), ["idle", "idle"]);

  // first step: the oldest goes to main, the next is shared with the second printer
  await step();
  await page.locator("[data-waiting]").getByText("3 waiting").waitFor();
  assert.deepEqual(await laneStates(page), ["sending", "sending"]);
  assert.deepEqual(await rows(page), [3, 4, 5].map((n) => [`sim-${n}`, "Waiting for a printer"]));
  await lane(page, "main").getByText("DNP DS-RX1HS").waitFor();
  await lane(page, "main").locator("img").waitFor();
  assert.match(await lanePicture(page, "main"), />#1<\/text>/);
  await lane(page, "second").locator("img").waitFor();
  assert.match(await lanePicture(page, "second"), />#2<\/text>/);
  await page.locator('[data-job="sim-3"]').click();
  await drawer(page).getByText("Both printers are busy printing").waitFor();
  await closeDrawer();

  // two steps later both sheets are with the spooler
  await step(2);
  await page.getByText("2 on a printer").waitFor();
  assert.deepEqual(await laneStates(page), ["printing", "printing"]);

  // main's sheet takes 36 s of simulated time (6 s here): its count pops, its
  // pace shows, and the next waiting job takes its place
  await step(24);
  await lane(page, "main").locator(".kv-pop").getByText("+1").waitFor();
  assert.equal(await lane(page, "main").locator("[data-count]").innerText(), "82");
  await lane(page, "main").getByText("± 36 s/sheet").waitFor();
  await page.getByText("149 done").waitFor();
  await page.locator('[data-job="sim-1"]').getByText("Spooler completed").waitFor();
  assert.match(await lanePicture(page, "main"), />#3<\/text>/);

  // the second printer's sheet takes 42 s
  await step(4);
  await lane(page, "second").locator(".kv-pop").getByText("+1").waitFor();
  assert.equal(await lane(page, "second").locator("[data-count]").innerText(), "68");
  await lane(page, "second").getByText("± 42 s/sheet").waitFor();
  // one sheet waits for two printers at a mean pace of 39 s
  await page.locator("[data-eta]").getByText("Queue clear in < 1 min").waitFor();

  // a completed job leaves the list 20 s of simulated time after it ended
  await step(14);
  await page.locator('[data-job="sim-1"]').waitFor({ state: "detached" });
  assert.deepEqual(problems, []);
  await context.close();
});

test("one printer: everything prints on main and the second lane is not chosen", async () => {
  const { page, context, step } = await openSim("sim=calm&printers=1&seed=3&platform=linux");
  await page.getByRole("tab", { name: /^Queue/ }).click();
  await step();
  assert.deepEqual(await laneStates(page), ["sending", "off"]);
  await lane(page, "second").getByText("Not chosen").waitFor();
  assert.equal(await lane(page, "second").locator("[data-count]").count(), 1); // 67 sheets today
  assert.deepEqual(await rows(page), [["sim-2", "Waiting for a printer"], ["sim-3", "Waiting for a printer"]]);
  await page.locator('[data-job="sim-2"]').click();
  await drawer(page).getByText("The main printer is busy").waitFor();
  await drawer(page).getByText("Asked for: Automatic", { exact: true }).waitFor();
  await context.close();
});

test("with automatic printing off, arrivals are saved and the queue still drains", async () => {
  const { page, context, step, random } = await openSim("sim=rush&seed=2");
  await page.locator("#switch-autoPrint").click();
  await page.locator('#switch-autoPrint[aria-checked="false"]').waitFor();
  await page.getByRole("tab", { name: /^Queue/ }).click();
  await page.locator('[data-note="autoPrintOff"]').waitFor();
  await page.getByText("Saving only").waitFor();
  // an arrival (chance 0.15 a step at this pace) of one copy
  await random(0.01, 0.5);
  await step();
  await page.locator('[data-job="sim-3"]').getByText("Cancelled").waitFor();
  await page.locator('[data-job="sim-3"]').getByText("Auto-print was off — the file was saved, not printed").waitFor();
  await page.getByText("10 saved").waitFor();
  assert.deepEqual(await laneStates(page), ["sending", "sending"]);
  await page.locator("[data-waiting]").getByText("Nothing waiting").waitFor();
  await context.close();
});

test("cancelling: a waiting job is cancelled, a job already on a printer is left alone", async () => {
  const { page, context, problems, step, closeDrawer } = await openSim("sim=rush&seed=4");
  await page.getByRole("tab", { name: /^Queue/ }).click();
  // both printers take one job each; the two behind them wait for a printer
  await step();
  await page.locator("[data-waiting]").getByText("2 waiting").waitFor();
  await page.locator('[data-job="sim-4"]').click();
  await drawer(page).getByText("Both printers are busy printing").waitFor();
  await drawer(page).getByRole("button", { name: "Cancel" }).click();
  await toast(page).getByText("Print cancelled.").waitFor();
  await page.locator('[data-job="sim-4"]').getByText("Cancelled").waitFor();
  await page.locator("[data-waiting]").getByText("1 waiting").waitFor();
  await drawer(page).getByRole("button", { name: "Cancel" }).and(page.locator("[disabled]")).waitFor();
  await closeDrawer();

  // the open drawer follows its job: once main takes it, Cancel no longer
  // offers itself and the printer keeps its sheet
  await page.locator('[data-job="sim-3"]').click();
  const cancel = drawer(page).getByRole("button", { name: "Cancel" });
  assert.equal(await cancel.isEnabled(), true);
  await step(26);
  await lane(page, "main").getByText("Sending").waitFor();
  assert.match(await lanePicture(page, "main"), />#3<\/text>/);
  await cancel.and(page.locator("[disabled]")).waitFor();
  await closeDrawer();
  await step();
  assert.deepEqual(await laneStates(page), ["sending", "printing"]);
  assert.match(await lanePicture(page, "main"), />#3<\/text>/);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the queue's rows glide when their order changes, and nothing is measured while it stands", async () => {
  const { page, context, problems, step } = await openSim("sim=rush&seed=5");
  await page.getByRole("tab", { name: "Queue (5)" }).click();
  await page.locator('[data-job="sim-5"]').waitFor();
  await page.evaluate(() => {
    const read = Element.prototype.getBoundingClientRect;
    const animate = Element.prototype.animate;
    window.__rows = { reads: 0, glides: [] };
    Element.prototype.getBoundingClientRect = function () {
      if (this.matches("[data-glide]")) window.__rows.reads += 1;
      return read.call(this);
    };
    Element.prototype.animate = function (keyframes, options) {
      if (this.matches("[data-glide]")) window.__rows.glides.push([this.dataset.glide, keyframes[0].transform, options.duration]);
      return animate.call(this, keyframes, options);
    };
  });
  const tops = () => page.locator("[data-glide]").evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.glide, e.offsetTop])));
  const was = await tops();

  // the two oldest go to the printers: the three behind them move up two rows
  await step();
  await page.locator('[data-job="sim-1"]').waitFor({ state: "detached" });
  const now = await tops();
  const rows = await page.evaluate(() => window.__rows);
  // each from where it stood (offsetTop is whole pixels) back to its place
  assert.deepEqual(rows.glides.map(([id, , ms]) => [id, ms]), [["sim-3", 260], ["sim-4", 260], ["sim-5", 260]]);
  for (const [id, from] of rows.glides) {
    const dy = Number(/^translate\(0px, (-?[\d.]+)px\)$/.exec(from)?.[1]);
    assert.ok(Math.abs(dy - (was[id] - now[id])) <= 1 && dy > 100, `${id}: ${from}, moved ${was[id] - now[id]}px`);
  }
  assert.ok(rows.reads <= 2 * 5, `${rows.reads} reads for one move`);

  // later snapshots change the rows' states but not their order
  await page.evaluate(() => (window.__rows = { reads: 0, glides: [] }));
  await step(4);
  await page.getByText("2 on a printer").waitFor();
  assert.deepEqual(await page.evaluate(() => window.__rows), { reads: 0, glides: [] });
  assert.deepEqual(problems, []);
  await context.close();
});

test("300 jobs waiting at once: 30 rows and the count of the rest", async () => {
  const { page, context, step } = await openSim("sim=rush&seed=300&speed=0");
  await page.getByRole("tab", { name: "Queue (300)" }).click();
  await page.locator('[data-row="notShown"]').getByText("+270 more prints waiting their turn").waitFor();
  await step();
  await page.locator('[data-row="notShown"]').getByText("+268 more prints waiting their turn").waitFor();
  const ids = await page.locator("[data-job]").evaluateAll((els) => els.map((e) => e.dataset.job));
  assert.deepEqual([ids.length, ids[0], ids.at(-1)], [30, "sim-3", "sim-32"]);
  await page.locator("[data-waiting]").getByText("298 waiting").waitFor();
  await page.getByText("+294", { exact: true }).waitFor();
  // nothing moves at speed 0
  await step(40);
  assert.deepEqual(await laneStates(page), ["sending", "sending"]);
  await context.close();
});

test("the print line stands still while the simulator's clock does, and moves while it runs", async () => {
  /** Every animation of the print line's packets, ring and scan band, by play state. */
  const motion = (page) =>
    page.evaluate(() =>
      document
        .querySelector("[data-lane]")
        .closest("section")
        .getAnimations({ subtree: true })
        .filter((a) => a.effect.getComputedTiming().iterations === Infinity)
        .map((a) => a.playState),
    );
  for (const [speed, state] of [["0", "paused"], ["6", "running"]]) {
    const { page, context, problems } = await openSim(`sim=rush&seed=5&speed=${speed}`, { clock: false });
    await page.getByRole("tab", { name: /^Queue/ }).click();
    await page.locator(".kv-packet").first().waitFor();
    const states = await motion(page);
    assert.ok(states.length >= 3, `packets and ring animate at speed ${speed}: ${states}`);
    assert.deepEqual(new Set(states), new Set([state]), `speed ${speed}`);
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test("the pace probe reports in its corner and on window.__kvPerf", async () => {
  const { page, context, problems } = await openSim("sim=rush&seed=20&perf", { clock: false });
  await page.getByRole("tab", { name: /^Queue/ }).click();
  await page.waitForFunction(() => window.__kvPerf !== undefined, null, { timeout: 10_000 });
  const overlay = page.locator(".kv-perf");
  const [text, report] = await page.evaluate(() => [document.querySelector(".kv-perf").innerText, window.__kvPerf]);
  const lines = text.split("\n");
  assert.equal(lines.length, 4, lines.join(" | "));
  const n = String.raw`\d+(\.\d)?`;
  assert.match(lines[0], new RegExp(`^fps \\d+  p95 ${n} ms  slow ${n}%$`));
  assert.match(lines[1], new RegExp(`^update p50 ${n} / p95 ${n} ms$`));
  assert.match(lines[2], /^long tasks \d+ \(\d+ ms\)$/);
  assert.match(lines[3], new RegExp(`^nodes \\d+(  heap ${n} MB)?$`));

  assert.ok(report.fps > 0 && report.nodes > 100, JSON.stringify(report));
  assert.ok(report.update.p50 > 0, "the simulator hands each update time to the probe");
  assert.equal(lines[0], `fps ${report.fps}  p95 ${report.p95} ms  slow ${report.slow}%`);
  assert.equal(await overlay.getAttribute("aria-hidden"), "true");
  assert.deepEqual(
    await overlay.evaluate((e) => {
      const s = getComputedStyle(e);
      return [s.position, s.right, s.bottom, s.pointerEvents, s.fontSize, s.color, s.backgroundColor];
    }),
    ["fixed", "8px", "8px", "none", "11px", "rgb(230, 246, 255)", "rgba(8, 20, 32, 0.82)"],
  );
  assert.deepEqual(problems, []);
  await context.close();
});

test("neither piece is asked for without `sim` in a plain browser", async () => {
  const context = await browser.browser.newContext();
  const page = await context.newPage();
  const asked = [];
  page.on("request", (r) => asked.push(r.url()));
  await page.goto(`${server.origin}/index.html?perf`);
  await page.getByRole("tab").first().waitFor();
  await page.waitForTimeout(500);
  assert.deepEqual(asked.filter((u) => DEV_CHUNK.test(u)), []);
  await context.close();
});

test("with the shell's bridge present neither piece is ever asked for", { skip: !existsSync(testhostPath) && "needs the test host" }, async () => {
  const host = await startHost();
  try {
    const { page, context } = await openConsole(browser.browser, host);
    const asked = [];
    page.on("request", (r) => asked.push(r.url()));
    await page.goto(`${host.origin}/index.html?sim=rush&seed=300&perf`);
    await page.getByRole("tab").first().waitFor();
    await page.waitForTimeout(500);
    assert.ok(asked.some((u) => /\/assets\/main-/.test(u)));
    assert.deepEqual(asked.filter((u) => DEV_CHUNK.test(u)), []);
    assert.equal(await page.evaluate(() => window.__kvPerf), undefined);
    await context.close();
  } finally {
    await host.stop();
  }
});

test("the Reports screen shows the booth's one running session in both views", async () => {
  const { page, context, problems } = await openSim("sim=calm&seed=2");
  await page.getByRole("tab", { name: /^Reports/ }).click();
  const tiles = page.locator("[data-tile]");
  await page.locator('[data-tile="completed"] [data-count]').getByText("148").waitFor();
  assert.deepEqual(
    await tiles.evaluateAll((els) => els.map((e) => [e.dataset.tile, e.querySelector("[data-count]").innerText])),
    [["completed", "148"], ["spooled", "0"], ["failed", "1"], ["canceled", "2"], ["unknown", "0"], ["stored", "9"]],
  );
  await page.locator("[data-session-line]").getByText(/: 148 completed · 2 sheets pending$/).waitFor();
  // the booth answers its one session whichever view is asked for
  const row = page.locator('[data-row="sim-session"]');
  await row.getByText("still running").waitFor();
  await page.getByRole("button", { name: "By day" }).click();
  await row.getByText("still running").waitFor({ state: "detached" });
  await row.locator('[data-status="open"]').getByText("Running").waitFor();
  await page.locator("[data-page-line]").getByText("Page 1 / 1 · 1 record").waitFor();
  assert.deepEqual(problems, []);
  await context.close();
});

test("the Gallery screen has no photos and follows arrivals without an error", async () => {
  const { page, context, problems, step, random } = await openSim("sim=rush&seed=0");
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.getByText("No photos yet").waitFor();
  // an arrival moves the gallery counter: the screen asks again and still has nothing
  await random(0.01, 0.5);
  await step(2);
  await page.getByRole("tab", { name: "Queue (1)" }).waitFor();
  await page.getByText("No photos yet").waitFor();
  assert.equal(await page.locator('[data-screen="gallery"] [role="alert"]').count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test("commands the booth answers with nothing leave the screens as they were", async () => {
  const { page, context, problems, step } = await openSim("sim=calm&seed=2");
  await step();
  const settings = page.getByRole("button", { name: "Change settings" }).first();
  await settings.click();
  await step();
  // The store kept its snapshot: the printers are still listed and the queue still counts.
  await settings.waitFor();
  await page.getByRole("tab", { name: /^Queue/ }).click();
  await step();
  assert.equal((await laneStates(page)).length, 2);
  // The Reports export answered with nothing exports nothing, and says nothing.
  await page.getByRole("tab", { name: /^Reports/ }).click();
  const exportButton = page.getByRole("button", { name: "Export CSV" });
  await exportButton.click();
  await step();
  assert.equal(await exportButton.isDisabled(), false);
  assert.deepEqual(await toast(page).allInnerTexts(), []);
  assert.deepEqual(problems, []);
  await context.close();
});
