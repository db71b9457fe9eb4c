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
