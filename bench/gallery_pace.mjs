#!/usr/bin/env node
// Pace of the Gallery's photos view in Chromium: the built page (web/dist) in
// the console's role, fed by a stand-in shell with an event of 500 photos
// that gains one photo a second, as a busy booth does, while the operator
// keeps the event's photos open.
//
// Each run opens a fresh page, opens the event's photos, lets the first page
// of photos come in, then counts the long tasks (a main-thread task over
// 50 ms) and the frame times while photos arrive. The goal is no long task;
// the frame p95 is printed beside it, with the load average, because without
// a GPU it is a wall-clock figure that the machine's load moves.
//
//   node bench/gallery_pace.mjs [--photos 500] [--seconds 12] [--runs 5] [--size 1280x800]
//
// Build the page first (scripts/build, or `npm run build` in web/).
import { existsSync } from "node:fs";
import { availableParallelism } from "node:os";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { parseArgs } from "node:util";
import { load, makePictures, measure, median, percentile, standInShell } from "./page-kit.mjs";

const root = resolve(import.meta.dirname, "..");
const { chromium } = createRequire(join(root, "web/package.json"))("playwright-core");
const { serveStatic, DIST } = await import(join(root, "web/e2e/static-server.mjs"));

const { values: opt } = parseArgs({
  options: {
    photos: { type: "string", default: "500" },
    seconds: { type: "string", default: "12" },
    runs: { type: "string", default: "5" },
    size: { type: "string", default: "1280x800" },
  },
});
const PHOTOS = Number(opt.photos);
const SECONDS = Number(opt.seconds);
const RUNS = Math.max(1, Number(opt.runs));
const [WIDTH, HEIGHT] = opt.size.split("x").map(Number);
const LONG_TASK_MS = 50;

if (!existsSync(join(DIST, "index.html"))) {
  console.error(`no built page in ${DIST}: run scripts/build (or npm run build in web/) first`);
  process.exit(1);
}


const server = await serveStatic();
const browser = await chromium.launch({
  executablePath: "/usr/lib/chromium/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-first-run", "--disable-renderer-backgrounding", "--disable-background-timer-throttling"],
});
let met = false;
try {
  const pictures = await makePictures(browser, server.origin);
  console.log(`gallery photos view: ${PHOTOS} photos + 1 arrival/s, ${WIDTH}x${HEIGHT}, ${RUNS} runs of ${SECONDS} s`);
  console.log(`machine: ${availableParallelism()} cores, load average ${load()} (1, 5, 15 min)`);
  const p95s = [];
  const longTasks = [];
  for (let run = 1; run <= RUNS; run += 1) {
    const context = await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT } });
    try {
      await context.addInitScript(standInShell, { count: PHOTOS, label: "main", live: null, pictures });
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      await page.goto(`${server.origin}/index.html`);
      await page.getByRole("tab", { name: /^Gallery/ }).click();
      await page.getByRole("button", { name: "Open the photos in Bench Wedding" }).click();
      await page.locator("[data-job] img").first().waitFor();
      // Let the first page of photos come in and decode.
      await page.waitForTimeout(3000);
      await page.evaluate(() => window.__benchArrivals(true));
      const r = await page.evaluate(measure, SECONDS * 1000);
      await page.evaluate(() => window.__benchArrivals(false));
      const shown = await page.locator("[data-summary]").innerText();
      const p95 = percentile(r.frames, 0.95);
      p95s.push(p95);
      longTasks.push(...r.longTasks);
      console.log(`  run ${run}: frame p95 ${p95.toFixed(1)} ms, long tasks ${r.longTasks.length}` +
        `${r.longTasks.length ? ` (${r.longTasks.join(", ")} ms)` : ""}, "${shown}"   (load ${load()})` +
        `${errors.length ? `, page errors: ${errors.join("; ")}` : ""}`);
    } finally {
      await context.close();
    }
  }
  console.log(`\nmedian frame p95 ${median(p95s).toFixed(1)} ms; long tasks over ${RUNS * SECONDS} s of arrivals: ${longTasks.length}, longest ${Math.max(0, ...longTasks)} ms`);
  met = longTasks.length === 0;
  console.log(`goal no task over ${LONG_TASK_MS} ms while photos arrive: ${met ? "met" : "not met"} (load ${load()})`);
} finally {
  await browser.close();
  await server.close();
}
process.exit(met ? 0 : 1);
