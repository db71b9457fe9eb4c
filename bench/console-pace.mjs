#!/usr/bin/env node
// What a busy queue costs the console page: opens the built page in headless
// Chromium with the development simulator and the pace probe, lets the booth
// push its snapshots (every 250 ms) with time standing still (speed 0: the
// queue neither grows nor drains), and prints the probe's figures.
//
//   node bench/console-pace.mjs [--reports N] [--pairs N] [--cpu]
//
// Besides each case's own figures it sets the Queue screen with 300 waiting
// jobs beside the same screen with a single job on a printer, in alternated
// pairs within the run, and holds the busy queue to its reference rather
// than to an absolute budget that the machine's load would decide. It also
// traces the busy Queue screen and prints what one snapshot costs the page's
// main thread in thread time (the CPU it really used, which the machine's
// load does not inflate) and how many times its script forced the browser to
// bring style and layout up to date.
//
// Needs web/dist (scripts/build or `npm run build` in web/) and the page's
// node modules. Goals: frame p95 at most 16.7 ms (every refresh of a 60 Hz
// display, give or take the frame timer's jitter) and no long task (a
// main-thread task over 50 ms); the busy queue's frame p95 at most 1.25 times
// the single job's; a snapshot at most 2 ms of main-thread time and at most
// one forced style and layout. With --cpu it also samples the page's script
// over the traced spell and prints where a snapshot's script time goes: the
// functions with the most time of their own, per snapshot.
import { createRequire } from "node:module";
import { existsSync } from "node:fs";
import { availableParallelism, loadavg } from "node:os";
import { join, resolve } from "node:path";
import { parseArgs } from "node:util";

const root = resolve(import.meta.dirname, "..");
const { chromium } = createRequire(join(root, "web/package.json"))("playwright-core");
const { serveStatic, DIST } = await import(join(root, "web/e2e/static-server.mjs"));

const { values } = parseArgs({
  options: {
    reports: { type: "string", default: "3" },
    pairs: { type: "string", default: "3" },
    cpu: { type: "boolean", default: false },
  },
});
const REPORTS = Math.max(1, Number(values.reports) || 3);
const PAIRS = Math.max(1, Number(values.pairs) || 3);
const RATIO_GOAL = 1.25;
const SNAPSHOT_CPU_GOAL_MS = 2;
const FORCED_GOAL = 1;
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
  { name: "300 waiting, Queue screen", seed: 300, tab: "queue", cost: true },
  { name: "1,000 waiting, Queue screen", seed: 1000, tab: "queue" },
];
// The busy queue against the same screen with one job on a printer.
const BUSY = { name: "300 waiting, Queue screen", seed: 300, tab: "queue" };
const ONE = { name: "1 on a printer, Queue screen", seed: 1, tab: "queue" };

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
const HEADER = `${"case".padEnd(30)} ${fmt("fps", 5)} ${fmt("p95 ms", 7)} ${fmt("slow %", 7)} ${fmt("update p50/p95 ms", 18)} ${fmt("long tasks", 14)} ${fmt("nodes", 6)} ${fmt("heap MB", 8)}  goal` +
  `   ${fmt("cpu/snapshot ms", 15)} ${fmt("forced/snapshot", 15)}`;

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

const SNAPSHOT_MS = 250;

/** The functions with the most time of their own in a sampled profile, per snapshot. */
function printProfile(profile, snapshots) {
  const byNode = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  profile.samples.forEach((id, i) => {
    const f = byNode.get(id).callFrame;
    if (f.functionName === "(idle)" || f.functionName === "(program)") return;
    const file = f.url.split("/").pop() || f.url;
    const key = `${f.functionName || "(anonymous)"} ${file}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i + 1] ?? 0));
  });
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`  script on the page's thread: ${(total / 1000 / snapshots).toFixed(2)} ms per snapshot; most time of its own:`);
  for (const [key, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 12)) {
    console.log(`    ${(us / 1000 / snapshots).toFixed(3).padStart(7)} ms  ${key}`);
  }
}

/** Opens the page for a case, reads its probe reports and, when asked, traces what a snapshot costs. */
async function runCase(c) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(() => localStorage.setItem("kestrova.locale", "en"));
    await page.goto(`${server.origin}/index.html?sim=rush&seed=${c.seed}&speed=0&perf`);
    await page.getByRole("tab", { name: /^Setup/ }).waitFor();
    if (c.tab === "queue") {
      await page.getByRole("tab", { name: /^Queue/ }).click();
      await page.locator('[data-lane="main"]').waitFor();
    }
    // One report to warm up, then the ones that count. The probe builds a new
    // report object every time; a read one is marked.
    const reports = [];
    while (reports.length < REPORTS + 1) {
      await page.waitForFunction(() => window.__kvPerf && !window.__kvPerf.read, null, { timeout: REPORT_MS * 10, polling: 100 });
      reports.push(await page.evaluate(() => {
        const r = window.__kvPerf;
        const copy = structuredClone(r);
        r.read = true;
        return copy;
      }));
    }
    let cost = null;
    if (c.cost) {
      const cdp = values.cpu ? await context.newCDPSession(page) : null;
      if (cdp) {
        await cdp.send("Profiler.enable");
        await cdp.send("Profiler.setSamplingInterval", { interval: 50 });
        await cdp.send("Profiler.start");
      }
      await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink"] });
      await page.waitForTimeout(REPORT_MS * 1.5);
      cost = snapshotCost(JSON.parse((await browser.stopTracing()).toString()).traceEvents);
      if (cdp) cost.profile = (await cdp.send("Profiler.stop")).profile;
    }
    const counted = reports.slice(1);
    const worst = (pick) => Math.max(...counted.map(pick));
    return {
      fps: Math.min(...counted.map((r) => r.fps)),
      p95: worst((r) => r.p95),
      slow: worst((r) => r.slow),
      up50: worst((r) => r.update.p50),
      up95: worst((r) => r.update.p95),
      longCount: counted.reduce((a, r) => a + r.longTasks.count, 0),
      longMs: counted.reduce((a, r) => a + r.longTasks.ms, 0),
      nodes: counted.at(-1).nodes,
      heap: counted.at(-1).heap ?? "-",
      cost,
    };
  } finally {
    await context.close();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

let allMet = true;
let costMet = null;
const goals = [];
try {
  console.log(HEADER);
  for (const c of CASES) {
    const r = await runCase(c);
    const met = r.p95 <= FRAME_MS + JITTER_MS && r.longCount === 0;
    allMet &&= met;
    console.log(`${c.name.padEnd(30)} ${fmt(r.fps, 5)} ${fmt(r.p95, 7)} ${fmt(r.slow, 7)} ${fmt(`${r.up50} / ${r.up95}`, 18)} ${fmt(`${r.longCount} (${r.longMs} ms)`, 14)} ${fmt(r.nodes, 6)} ${fmt(r.heap, 8)}  ${met ? "met" : "MISSED"}` +
      ` ${fmt(r.cost?.cpu ?? "-", 17)} ${fmt(r.cost?.forced ?? "-", 15)}`);
    if (r.cost?.profile) printProfile(r.cost.profile, (REPORT_MS * 1.5) / SNAPSHOT_MS);
    if (r.cost) {
      costMet = r.cost.cpu <= SNAPSHOT_CPU_GOAL_MS && r.cost.forced <= FORCED_GOAL;
      goals.push(`goal snapshot of the busy Queue screen <= ${SNAPSHOT_CPU_GOAL_MS} ms main-thread time: ${r.cost.cpu <= SNAPSHOT_CPU_GOAL_MS ? "met" : "not met"} (${r.cost.cpu} ms)`);
      goals.push(`goal snapshot forces style and layout at most ${FORCED_GOAL} time: ${r.cost.forced <= FORCED_GOAL ? "met" : "not met"} (${r.cost.forced})`);
    }
  }
  // Alternated pairs, so that a change of the machine's load falls on both sides.
  console.log(`\nbusy queue against one job on a printer, ${PAIRS} alternated pairs (frame p95 ms):`);
  const busy = [];
  const one = [];
  for (let i = 0; i < PAIRS; i += 1) {
    const first = i % 2 === 0 ? BUSY : ONE;
    const second = first === BUSY ? ONE : BUSY;
    for (const c of [first, second]) (c === BUSY ? busy : one).push((await runCase(c)).p95);
    console.log(`  pair ${i + 1}: 300 waiting ${busy.at(-1)}, one on a printer ${one.at(-1)}   (load ${load()})`);
  }
  const ratio = median(busy) / median(one);
  goals.unshift(`goal busy Queue screen frame p95 <= ${RATIO_GOAL} x one job's: ${ratio <= RATIO_GOAL ? "met" : "not met"} ` +
    `(medians ${median(busy)} / ${median(one)} ms = ${ratio.toFixed(2)})`);
  allMet &&= ratio <= RATIO_GOAL && costMet !== false;
} finally {
  await browser.close();
  await server.close();
}
for (const line of goals) console.log(line);
console.log(`load average at the end ${load()}`);
console.log(allMet ? "every goal met" : "some goal not met (a case's frame p95 > 16.7 ms or a long task, or a goal above)");
