#!/usr/bin/env node
// Pace of the live wall in Chromium: the built page (web/dist) in the live
// window's role, fed by a stand-in shell with an event of 500 photos that
// grows by one photo a second, as a busy booth does. Prints the frame-time
// p95 and the long tasks measured over the run, next to the budget they are
// held to (one 60 Hz frame, 16.7 ms; no task over 50 ms).
//
//   node bench/live_wall_pace.mjs [--photos 500] [--seconds 30] [--theme ivory]
//        [--density standard] [--width 1920] [--height 1080] [--screenshot file.png]
//        [--trace trace.json] [--profile page.cpuprofile] [--css 'extra rules, to try a change']
//
// Build the page first (scripts/build, or `npm run build` in web/).
import { createServer } from "node:http";
import { writeFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { extname, join, normalize, resolve } from "node:path";
import { parseArgs } from "node:util";

const root = resolve(import.meta.dirname, "..");
const require = createRequire(join(root, "web/package.json"));
const { chromium } = require("playwright-core");

const { values: opt } = parseArgs({
  options: {
    photos: { type: "string", default: "500" },
    seconds: { type: "string", default: "30" },
    theme: { type: "string", default: "ivory" },
    density: { type: "string", default: "standard" },
    width: { type: "string", default: "1920" },
    height: { type: "string", default: "1080" },
    screenshot: { type: "string" },
    trace: { type: "string" },
    profile: { type: "string" },
    css: { type: "string" },
  },
});
const PHOTOS = Number(opt.photos);
const SECONDS = Number(opt.seconds);
const WIDTH = Number(opt.width);
const HEIGHT = Number(opt.height);

const dist = join(root, "web/dist");
const TYPES = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css",
  ".svg": "image/svg+xml", ".woff2": "font/woff2", ".png": "image/png",
};

/** The built page on a loopback port. */
async function serveDist() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist)) { res.writeHead(403).end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

/** Photo-like display previews (1067 × 1600 and 1600 × 1067 JPEGs) and a QR-sized PNG, made once. */
async function makePictures(browser, origin) {
  const page = await browser.newPage();
  await page.goto(`${origin}/index.html?label=none`).catch(() => {});
  const pictures = await page.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 10; i += 1) {
      const portrait = i % 5 !== 4;
      const canvas = new OffscreenCanvas(portrait ? 1067 : 1600, portrait ? 1600 : 1067);
      const g = canvas.getContext("2d");
      const hue = (i * 47) % 360;
      const grad = g.createLinearGradient(0, 0, canvas.width, canvas.height);
      grad.addColorStop(0, `hsl(${hue} 60% 70%)`);
      grad.addColorStop(1, `hsl(${(hue + 60) % 360} 50% 35%)`);
      g.fillStyle = grad;
      g.fillRect(0, 0, canvas.width, canvas.height);
      for (let k = 0; k < 40; k += 1) {
        g.fillStyle = `hsl(${(hue + k * 13) % 360} 55% ${30 + (k % 5) * 12}% / 0.5)`;
        g.beginPath();
        g.arc((k * 197) % canvas.width, (k * 331) % canvas.height, 40 + (k % 7) * 30, 0, Math.PI * 2);
        g.fill();
      }
      const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.84 });
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = "";
      for (let j = 0; j < bytes.length; j += 0x8000) text += String.fromCharCode(...bytes.subarray(j, j + 0x8000));
      out.push({ w: canvas.width, h: canvas.height, base64: btoa(text) });
    }
    const qr = new OffscreenCanvas(45, 45);
    const q = qr.getContext("2d");
    q.fillStyle = "#fff";
    q.fillRect(0, 0, 45, 45);
    q.fillStyle = "#000";
    for (let y = 4; y < 41; y += 1) for (let x = 4; x < 41; x += 1) if ((x * 7 + y * 13) % 5 < 2) q.fillRect(x, y, 1, 1);
    const qrBlob = await qr.convertToBlob({ type: "image/png" });
    const qrBytes = new Uint8Array(await qrBlob.arrayBuffer());
    return { photos: out, qr: btoa(String.fromCharCode(...qrBytes)) };
  });
  await page.close();
  return pictures;
}

/**
 * The stand-in shell of the live window: answers the page's commands from an
 * event of `count` photos and, once started, adds a photo every second and
 * pushes the snapshot as the core does.
 */
function standInShell({ count, theme, density, pictures }) {
  const listeners = new Map();
  const start = Date.now() - count * 30_000;
  let total = count;
  let rev = 1;
  const item = (n) => {
    const pic = pictures.photos[n % pictures.photos.length];
    return {
      jobId: `job-${String(n).padStart(5, "0")}`, deviceName: "Tablet", mime: "image/jpeg",
      sourceW: pic.w, sourceH: pic.h, bytes: 3_000_000, copiesPrinted: 1, state: "completed",
      createdAtMs: start + n * 30_000, fileAvailable: true, eventId: "bench", eventName: "Bench Wedding",
    };
  };
  const snapshot = () => ({
    server: { assistantId: "bench", protocolVersion: 1, serving: true, port: 47115, addresses: [],
      discovery: { mdns: "published", mdnsDetail: "", udp: "published", udpDetail: "", localNetworkBlocked: false } },
    roles: [], devices: [], jobs: [], overflow: true, overflowPossible: false, overflowBlocked: null,
    autoPrint: true, configRev: 1, mock: false, platform: "linux", warnings: [], photoRoot: "/tmp",
    untidyPhotos: 0, drive: { root: "", ready: false, copied: 0, failed: 0, detail: "" }, galleryRev: rev,
    live: {
      eventId: "bench", eventName: "Bench Wedding",
      config: { title: "Rina & Bayu", subtitle: "Sabtu, 12 Desember · Balai Kartini", qrSource: "custom",
        customUrl: "https://photos.example.org/rina-bayu", caption: "", theme, density, spotlight: true, backgroundRev: 0 },
      qrUrl: "https://photos.example.org/rina-bayu",
    },
    today: { day: "", completed: 0, spooled: 0, failed: 0, canceled: 0, unknown: 0, pending: 0, stored: 0, mainCompleted: 0, secondCompleted: 0 },
    lanes: [],
  });
  const answers = {
    get_snapshot: () => snapshot(),
    list_gallery_items: () => Array.from({ length: total }, (_, i) => item(total - 1 - i)),
    get_job_thumbnail: ({ jobId }) => ({ mime: "image/jpeg", base64: pictures.photos[Number(jobId.slice(4)) % pictures.photos.length].base64 }),
    live_qr_png: () => pictures.qr,
    live_set_fullscreen: () => false,
  };
  window.__KESTROVA__ = {
    label: "live",
    invoke: async (cmd, args) => {
      const answer = answers[cmd];
      if (!answer) throw `Command ${cmd} not found`;
      return structuredClone(answer(args ?? {}));
    },
    listen: async (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
    alert: async () => {},
    confirm: async () => true,
    openDialog: async () => null,
  };
  window.__benchArrivals = () => setInterval(() => {
    total += 1;
    rev += 1;
    for (const fn of listeners.get("snapshot") ?? []) fn(snapshot());
  }, 1000);
}

/** Frame intervals and long tasks from now until `ms` have passed. */
function measure(ms) {
  return new Promise((done) => {
    const frames = [];
    const longTasks = [];
    const observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longTasks.push(Math.round(e.duration));
    });
    observer.observe({ type: "longtask", buffered: false });
    let last = performance.now();
    const end = last + ms;
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (now < end) requestAnimationFrame(tick);
      else { observer.disconnect(); done({ frames, longTasks, nodes: document.getElementsByTagName("*").length }); }
    };
    requestAnimationFrame(tick);
  });
}

const percentile = (values, p) => {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
};

const { server, origin } = await serveDist();
const browser = await chromium.launch({
  executablePath: "/usr/lib/chromium/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-first-run", "--disable-renderer-backgrounding", "--disable-background-timer-throttling"],
});
try {
  const pictures = await makePictures(browser, origin);
  const context = await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT } });
  await context.addInitScript(standInShell, { count: PHOTOS, theme: opt.theme, density: opt.density, pictures });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector(".kv-live-tile");
  if (opt.css) await page.addStyleTag({ content: opt.css });
  // Let the first wall come in and its pictures decode.
  await page.waitForTimeout(4000);
  await page.evaluate(() => window.__benchArrivals());
  if (opt.trace) await browser.startTracing(page, { path: opt.trace, categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink", "v8", "viz", "cc", "gpu", "skia"] });
  let profiler = null;
  if (opt.profile) {
    profiler = await context.newCDPSession(page);
    await profiler.send("Profiler.enable");
    await profiler.send("Profiler.setSamplingInterval", { interval: 200 });
    await profiler.send("Profiler.start");
  }
  const result = await page.evaluate(measure, SECONDS * 1000);
  if (opt.trace) await browser.stopTracing();
  if (profiler) writeFileSync(opt.profile, JSON.stringify((await profiler.send("Profiler.stop")).profile));
  if (opt.screenshot) await page.screenshot({ path: opt.screenshot });
  const tiles = await page.locator(".kv-live-tile").count();
  // The reference, in the same run: the same page with its stage hidden, so
  // only the drifting background is drawn. What it costs is what this
  // browser's compositor asks of every frame before the wall adds anything.
  await page.addStyleTag({ content: ".kv-live-stage{display:none}" });
  await page.waitForTimeout(1000);
  const reference = await page.evaluate(measure, Math.min(10, SECONDS) * 1000);
  const line = (name, r) => {
    const frames = r.frames.slice(1);
    const longest = r.longTasks.length === 0 ? 0 : Math.max(...r.longTasks);
    return `${name.padEnd(10)} frames ${String(frames.length).padStart(5)}  p50 ${percentile(frames, 0.5).toFixed(1)} ms  ` +
      `p95 ${percentile(frames, 0.95).toFixed(1)} ms  max ${Math.max(...frames).toFixed(1)} ms  ` +
      `long tasks ${r.longTasks.length}, longest ${longest} ms`;
  };
  console.log(`live wall: ${PHOTOS} photos + 1 arrival/s for ${SECONDS} s at ${WIDTH}x${HEIGHT}, ${opt.theme}/${opt.density}, ${tiles} tiles, ${result.nodes} elements`);
  console.log("budget: frame p95 <= 16.7 ms, no long task over 50 ms");
  console.log(line("wall", result));
  console.log(line("reference", reference) + "   (background alone)");
  if (errors.length > 0) console.log(`page errors: ${errors.join(" | ")}`);
  await context.close();
} finally {
  await browser.close();
  server.close();
}
