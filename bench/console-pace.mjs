#!/usr/bin/env node
// What a busy queue costs the console page: opens the built page in headless
// Chromium with the development simulator and the pace probe, lets the booth
// push its snapshots (every 250 ms) with time standing still (speed 0: the
// queue neither grows nor drains), and prints the probe's figures.
//
//   node bench/console-pace.mjs [--reports N] [--cpu]
//
// --cpu also traces the counted reports and prints what one snapshot costs
// the page's main thread in thread time (the CPU it really used, which the
// machine's load does not inflate) and how many times its script forced the
// browser to bring style and layout up to date.
//
// Needs web/dist (scripts/build or `npm run build` in web/) and the page's
// node modules. Goal: frame p95 at most 16.7 ms (every refresh of a 60 Hz
// display, give or take the frame timer's jitter) and no long task (a
// main-thread task over 50 ms).
import { createRequire } from "node:module";
import { existsSync } from "node:fs";
import { availableParallelism, loadavg } from "node:os";
import { join, resolve } from "node:path";
import { parseArgs } from "node:util";

const root = resolve(import.meta.dirname, "..");
const { chromium } = createRequire(join(root, "web/package.json"))("playwright-core");
const { serveStatic, DIST } = await import(join(root, "web/e2e/static-server.mjs"));

const { values } = parseArgs({
  options: { reports: { type: "string", default: "3" }, cpu: { type: "boolean", default: false } },
});
const REPORTS = Math.max(1, Number(values.reports) || 3);
const REPORT_MS = 2000;
// One refresh of a 60 Hz display, and the jitter of the frame timer: an idle
// page measures a p95 between 16.6 and 17.0 ms.
const FRAME_MS = 16.7;
const JITTER_MS = 0.3;

if (!existsSync(join(DIST, "index.html"))) {
  console.error(`no built page in ${DIST}: run scripts/build (or npm run build in web/) first`);
  process.exit(1);
}

const CASES = [
  { name: "300 waiting, page as opened", seed: 300, tab: null },
  { name: "300 waiting, Queue screen", seed: 300, tab: "queue" },
  { name: "1,000 waiting, Queue screen", seed: 1000, tab: "queue" },
];

const server = await serveStatic();
const browser = await chromium.launch({
  executablePath: "/usr/lib/chromium/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run"],
});

const fmt = (v, w) => String(v).padStart(w);
// Frame figures are wall-clock figures: the machine's load moves them more
// than anything the page does, so every run says what it ran beside.
const load = () => loadavg().map((v) => v.toFixed(2)).join(" ");
console.log(`console pace: ${REPORTS} probe reports of ${REPORT_MS / 1000} s per case, after one to warm up`);
console.log(`machine: ${availableParallelism()} cores, load average ${load()} (1, 5, 15 min)`);
console.log(`${"case".padEnd(30)} ${fmt("fps", 5)} ${fmt("p95 ms", 7)} ${fmt("slow %", 7)} ${fmt("update p50/p95 ms", 18)} ${fmt("long tasks", 14)} ${fmt("nodes", 6)} ${fmt("heap MB", 8)}  goal` +
  (values.cpu ? `   ${fmt("cpu/snapshot ms", 15)} ${fmt("forced/snapshot", 15)}` : ""));

/**
 * From a trace of the page: the snapshot tasks (the simulator's timer, with
 * the page's reactive flush that runs at its end), their mean thread time
 * and the forced style and layout updates inside them.
 */
function snapshotCost(traceEvents) {
  const names = new Map();
  for (const e of traceEvents) if (e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
  const byThread = new Map();
  for (const e of traceEvents) {
    if (e.ph !== "X" || names.get(`${e.pid}:${e.tid}`) !== "CrRendererMain") continue;
    const key = `${e.pid}:${e.tid}`;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  let tasks = 0, cpuUs = 0, forced = 0;
  for (const events of byThread.values()) {
    const within = (outer, name) =>
      events.filter((e) => e.name === name && e.ts >= outer.ts && e.ts + e.dur <= outer.ts + outer.dur);
    for (const timer of events.filter((e) => e.name === "TimerFire")) {
      if (!within(timer, "FunctionCall").some((f) => /\/assets\/simulator-/.test(f.args?.data?.url ?? ""))) continue;
      tasks += 1;
      cpuUs += timer.tdur ?? timer.dur;
      forced += within(timer, "Blink.ForcedStyleAndLayout.UpdateTime").length;
    }
  }
  return tasks === 0 ? null : { cpu: Math.round(cpuUs / tasks / 100) / 10, forced: Math.round((forced / tasks) * 10) / 10 };
}

let allMet = true;
try {
  for (const c of CASES) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.addInitScript(() => localStorage.setItem("kestrova.locale", "en"));
    await page.goto(`${server.origin}/index.html?sim=rush&seed=${c.seed}&speed=0&perf`);
    await page.getByRole("tab", { name: /^Setup/ }).waitFor();
    if (c.tab === "queue") {
      await page.getByRole("tab", { name: /^Queue/ }).click();
      await page.locator('[data-row="notShown"]').waitFor();
    }
    // One report to warm up, then the ones that count. The probe builds a new
    // report object every time; a read one is marked.
    const reports = [];
    while (reports.length < REPORTS + 1) {
      await page.waitForFunction(() => window.__kvPerf && !window.__kvPerf.read, null, { timeout: REPORT_MS * 3, polling: 100 });
      reports.push(await page.evaluate(() => {
        const r = window.__kvPerf;
        const copy = structuredClone(r);
        r.read = true;
        return copy;
      }));
      if (values.cpu && reports.length === 1) {
        await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink"] });
      }
    }
    const cost = values.cpu ? snapshotCost(JSON.parse((await browser.stopTracing()).toString()).traceEvents) : null;
    const counted = reports.slice(1);
    const worst = (pick) => Math.max(...counted.map(pick));
    const fps = Math.min(...counted.map((r) => r.fps));
    const p95 = worst((r) => r.p95);
    const slow = worst((r) => r.slow);
    const up50 = worst((r) => r.update.p50);
    const up95 = worst((r) => r.update.p95);
    const longCount = counted.reduce((a, r) => a + r.longTasks.count, 0);
    const longMs = counted.reduce((a, r) => a + r.longTasks.ms, 0);
    const nodes = counted.at(-1).nodes;
    const heap = counted.at(-1).heap ?? "-";
    const met = p95 <= FRAME_MS + JITTER_MS && longCount === 0;
    allMet &&= met;
    console.log(`${c.name.padEnd(30)} ${fmt(fps, 5)} ${fmt(p95, 7)} ${fmt(slow, 7)} ${fmt(`${up50} / ${up95}`, 18)} ${fmt(`${longCount} (${longMs} ms)`, 14)} ${fmt(nodes, 6)} ${fmt(heap, 8)}  ${met ? "met" : "MISSED"}` +
      (values.cpu ? ` ${fmt(cost?.cpu ?? "-", 17)} ${fmt(cost?.forced ?? "-", 15)}` : ""));
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`load average at the end ${load()}`);
console.log(allMet ? "every case met the goal" : "some case missed the goal (frame p95 > 16.7 ms or a long task)");
