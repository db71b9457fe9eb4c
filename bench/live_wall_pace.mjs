#!/usr/bin/env node
// Pace of the live wall in Chromium: the built page (web/dist) in the live
// window's role, fed by a stand-in shell with an event of 500 photos that
// grows by one photo a second, as a busy booth does.
//
// The wall is held to its own background rather than to an absolute budget:
// in one run, at 1920 x 1080 and at 1280 x 720, it alternates runs of the full
// wall with runs of the page's background alone (the glows drifting, no
// photos, no words), and compares the medians of their frame-time p95. It
// also counts the long tasks (a main-thread task over 50 ms) of all the wall
// runs, and traces a quiet spell after the last arrival to count the layouts
// and paints the page still does while nothing arrives. Every goal ends in a
// "goal ... met" or "goal ... not met" line, with the load average beside it.
//
//   node bench/live_wall_pace.mjs [--photos 500] [--seconds 12] [--runs 5]
//        [--sizes 1920x1080,1280x720] [--theme ivory] [--density standard]
//        [--screenshot file.png] [--trace trace.json] [--css 'extra rules, to try a change']
//
// Build the page first (scripts/build, or `npm run build` in web/).
import { writeFile } from "node:fs/promises";
import { availableParallelism } from "node:os";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { parseArgs } from "node:util";
import { load, makePictures, measure, median, percentile, standInShell } from "./page-kit.mjs";

const root = resolve(import.meta.dirname, "..");
const require = createRequire(join(root, "web/package.json"));
const { chromium } = require("playwright-core");
const { serveStatic } = await import(join(root, "web/e2e/static-server.mjs"));

const { values: opt } = parseArgs({
  options: {
    photos: { type: "string", default: "500" },
    seconds: { type: "string", default: "12" },
    runs: { type: "string", default: "5" },
    sizes: { type: "string", default: "1920x1080,1280x720" },
    theme: { type: "string", default: "ivory" },
    density: { type: "string", default: "standard" },
    screenshot: { type: "string" },
    trace: { type: "string" },
    css: { type: "string" },
  },
});
const PHOTOS = Number(opt.photos);
const SECONDS = Number(opt.seconds);
const RUNS = Math.max(1, Number(opt.runs));
const SIZES = opt.sizes.split(",").map((s) => s.split("x").map(Number));
// Goals: the wall's frame p95 within 10 % of its background's; at 1280 x 720
// one 60 Hz frame (16.7 ms, with the frame timer's jitter); no long task.
const RATIO_GOAL = 1.1;
const FRAME_MS = 16.7;
const JITTER_MS = 0.3;
const LONG_TASK_MS = 50;
const QUIET_MS = 3000;



/** Layouts and paints on the page's main thread in a trace. */
function layoutsAndPaints(traceEvents) {
  const names = new Map();
  for (const e of traceEvents) if (e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
  let layouts = 0, paints = 0;
  for (const e of traceEvents) {
    if (e.ph !== "X" || names.get(`${e.pid}:${e.tid}`) !== "CrRendererMain") continue;
    if (e.name === "Layout") layouts += 1;
    else if (e.name === "Paint") paints += 1;
  }
  return { layouts, paints };
}

const server = await serveStatic();
const { origin } = server;
const browser = await chromium.launch({
  executablePath: "/usr/lib/chromium/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-first-run", "--disable-renderer-backgrounding", "--disable-background-timer-throttling"],
});
let allMet = true;
const goals = [];
try {
  const pictures = await makePictures(browser, origin);
  console.log(`live wall: ${PHOTOS} photos + 1 arrival/s, ${opt.theme}/${opt.density}, ${RUNS} alternated runs of ${SECONDS} s each side`);
  console.log(`machine: ${availableParallelism()} cores, load average ${load()} (1, 5, 15 min)`);

  /** One run: a fresh page, its first wall in, then the frames of `SECONDS` with arrivals on. */
  async function run(width, height, backgroundOnly, last) {
    const context = await browser.newContext({ viewport: { width, height } });
    try {
      await context.addInitScript(standInShell, { count: backgroundOnly ? 0 : PHOTOS, label: "live", live: { theme: opt.theme, density: opt.density }, pictures, backgroundOnly });
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      await page.goto(`${origin}/index.html`);
      if (backgroundOnly) await page.waitForSelector(".kv-live-glow");
      else await page.waitForSelector(".kv-live-tile");
      if (opt.css) await page.addStyleTag({ content: opt.css });
      // Let the first wall come in and its pictures decode.
      await page.waitForTimeout(backgroundOnly ? 1500 : 4000);
      if (!backgroundOnly) await page.evaluate(() => window.__benchArrivals(true));
      const result = await page.evaluate(measure, SECONDS * 1000);
      result.tiles = await page.locator(".kv-live-tile").count();
      if (last && !backgroundOnly && opt.screenshot) {
        // A photo landing: its blurred copy still over it.
        const soft = await page.waitForSelector(".kv-print-soft", { timeout: 3000 }).catch(() => null);
        if (soft) {
          await page.waitForTimeout(450);
          await page.screenshot({ path: opt.screenshot.replace(/(\.png)?$/, `-${width}x${height}-arrival$1`) });
        }
      }
      if (last && !backgroundOnly) {
        // Quiet: no more arrivals; once the last one has settled, nothing
        // but the compositor's own animations may run.
        await page.evaluate(() => window.__benchArrivals(false));
        await page.waitForTimeout(2000);
        await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline"] });
        const quiet = await page.evaluate(measure, QUIET_MS);
        const buffer = await browser.stopTracing();
        if (opt.trace) await writeFile(opt.trace.replace(/(\.json)?$/, `-${width}x${height}$1`), buffer);
        result.quiet = { frames: quiet.frames.length, ...layoutsAndPaints(JSON.parse(buffer.toString()).traceEvents) };
        if (opt.screenshot) await page.screenshot({ path: opt.screenshot.replace(/(\.png)?$/, `-${width}x${height}$1`) });
      }
      result.errors = errors;
      return result;
    } finally {
      await context.close();
    }
  }

  for (const [width, height] of SIZES) {
    console.log(`\n${width}x${height}:`);
    const wall = [];
    const back = [];
    const longTasks = [];
    let quiet = null;
    let tiles = 0;
    for (let i = 0; i < RUNS; i += 1) {
      // Alternated: the wall first in one pair, the background first in the next.
      const order = i % 2 === 0 ? [false, true] : [true, false];
      for (const backgroundOnly of order) {
        const r = await run(width, height, backgroundOnly, i === RUNS - 1);
        const frames = r.frames.slice(1);
        const p95 = percentile(frames, 0.95);
        (backgroundOnly ? back : wall).push(p95);
        if (!backgroundOnly) {
          longTasks.push(...r.longTasks);
          tiles = r.tiles;
          if (r.quiet) quiet = r.quiet;
        }
        if (r.errors.length > 0) console.log(`  page errors: ${r.errors.join(" | ")}`);
      }
      console.log(`  run ${i + 1}: wall p95 ${wall.at(-1).toFixed(1)} ms, background p95 ${back.at(-1).toFixed(1)} ms   (load ${load()})`);
    }
    const w = median(wall);
    const b = median(back);
    const ratio = w / b;
    const longest = longTasks.length === 0 ? 0 : Math.max(...longTasks);
    const size = `${width}x${height}`;
    console.log(`  medians: wall p95 ${w.toFixed(1)} ms (${tiles} tiles), background p95 ${b.toFixed(1)} ms, ratio ${ratio.toFixed(2)}; ` +
      `long tasks over ${RUNS * SECONDS} s of arrivals: ${longTasks.length}, longest ${longest} ms`);
    const line = (ok, text) => {
      allMet &&= ok;
      goals.push(`goal ${size} ${text}: ${ok ? "met" : "not met"}`);
    };
    line(ratio <= RATIO_GOAL, `wall frame p95 <= ${RATIO_GOAL} x background's (${w.toFixed(1)} / ${b.toFixed(1)} ms = ${ratio.toFixed(2)})`);
    if (width === 1280 && height === 720) line(w <= FRAME_MS + JITTER_MS, `wall frame p95 <= ${FRAME_MS} ms (${w.toFixed(1)} ms)`);
    line(longest <= LONG_TASK_MS, `no task over ${LONG_TASK_MS} ms (${longTasks.length} long, longest ${longest} ms)`);
    if (quiet) {
      line(quiet.layouts === 0 && quiet.paints === 0,
        `no layout or paint while nothing arrives (${quiet.layouts} layouts, ${quiet.paints} paints in ${QUIET_MS / 1000} s, ${quiet.frames} frames)`);
    }
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`\nload average at the end ${load()}`);
for (const g of goals) console.log(g);
console.log(allMet ? "every goal met" : "some goal not met");
