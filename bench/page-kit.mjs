// Pieces the page benches share: photo-like pictures made in the browser,
// the frame and long-task measure run inside a page, and the figures'
// arithmetic with the machine's load.
import { loadavg } from "node:os";

/** Photo-like display previews (1067 × 1600 and 1600 × 1067 JPEGs) and a QR-sized PNG, made once. */
export async function makePictures(browser, origin) {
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

/** Frame intervals and long tasks from now until `ms` have passed. */
export function measure(ms) {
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

export const percentile = (values, p) => {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
};

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
export const load = () => loadavg().map((v) => v.toFixed(2)).join(" ");

/**
 * A stand-in shell for the page, run in it before its own script (an init
 * script, so it holds everything it uses): the window `label` ("live" or
 * "main"), the commands answered from one event of `count` photos and,
 * once `window.__benchArrivals(true)` is called, a photo more every second
 * with the snapshot pushed as the core pushes it (a new gallery revision).
 * `live` is the live screen's look ({ theme, density }), or null.
 */
export function standInShell({ count, label, live, pictures, backgroundOnly = false }) {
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
    live: live && {
      eventId: "bench", eventName: "Bench Wedding",
      config: { title: "Rina & Bayu", subtitle: "Sabtu, 12 Desember · Balai Kartini", qrSource: "custom",
        customUrl: "https://photos.example.org/rina-bayu", caption: "", theme: live.theme, density: live.density,
        spotlight: true, backgroundRev: 0 },
      qrUrl: "https://photos.example.org/rina-bayu",
    },
    today: { day: "", completed: 0, spooled: 0, failed: 0, canceled: 0, unknown: 0, pending: 0, stored: 0, mainCompleted: 0, secondCompleted: 0 },
    lanes: [],
  });
  const answers = {
    get_snapshot: () => snapshot(),
    list_gallery_events: () => [{ eventId: "bench", eventName: "Bench Wedding", photoCount: total,
      latestAtMs: start + (total - 1) * 30_000, driveEnabled: false, shareUrl: "" }],
    list_gallery_items: () => Array.from({ length: total }, (_, i) => item(total - 1 - i)),
    get_job_thumbnail: ({ jobId }) => ({ mime: "image/jpeg", base64: pictures.photos[Number(jobId.slice(4)) % pictures.photos.length].base64 }),
    live_qr_png: () => pictures.qr,
    live_set_fullscreen: () => false,
  };
  window.__KESTROVA__ = {
    label,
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
  localStorage.setItem("kestrova.locale", "en");
  let arrivals = 0;
  window.__benchArrivals = (on) => {
    clearInterval(arrivals);
    if (on) arrivals = setInterval(() => {
      total += 1;
      rev += 1;
      for (const fn of listeners.get("snapshot") ?? []) fn(snapshot());
    }, 1000);
  };
  // The background alone: the glows drift, nothing stands on the stage.
  if (backgroundOnly) {
    addEventListener("DOMContentLoaded", () => {
      const style = document.createElement("style");
      style.textContent = ".kv-live-stage,.kv-live-brand{visibility:hidden}";
      document.head.append(style);
    });
  }
}
