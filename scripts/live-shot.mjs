#!/usr/bin/env node
// Pictures of the product's live window on a second display, with photos a
// tablet really sent. An X server with the dummy video driver drives two
// outputs (1920 x 1080 at 0,0 and 1920 x 1080 at 1920,0) under openbox; the
// program runs there with a fresh home; a tablet sends photos of one event
// over the tablet API (127.0.0.1:47115). The operator's steps (Gallery, the
// event, Go live, a title, a second line, a custom QR link and its caption,
// Go live on the second display) are made with xdotool at the places the same
// page has at the same size in the test host. Writes
// <build>/live-shot/{console,live}.png, and step-N.png after each step with
// layout-N.png of the test host's page at the same step (to compare when a
// click goes astray); checks that the QR code on the live window reads back
// as the link.
//
//   node scripts/live-shot.mjs [--help | build folder]
//
// The tablet port is fixed, so the script runs itself in a network namespace
// of its own (loopback only): tests or a running assistant on this computer
// neither disturb it nor see its uploads.
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const USAGE = `Usage: node scripts/live-shot.mjs [--help | BUILD_DIR]

Pictures of the live window on a second display, with photos a tablet sent:
starts an X server with two dummy outputs, the built program with a fresh
home and the test host's page for comparison, in a network namespace of its
own (unshare -n, so as root), and writes BUILD_DIR/live-shot/{console,live}.png
and step-N.png / layout-N.png after each operator step. Needs a full build
(scripts/build), Xorg's dummy driver, openbox, xdotool, ImageMagick, zbarimg
and the page's browser (Chromium).

BUILD_DIR defaults to $KESTROVA_BUILD_DIR, else build.`;
{
  const args = process.argv.slice(2);
  if (args[0] === "--help" || args[0] === "-h") {
    console.log(USAGE);
    process.exit(0);
  }
  const unknown = args.length > 1 ? args[1] : args.find((a) => a.startsWith("-"));
  if (unknown !== undefined) {
    console.error(`live-shot.mjs: unknown argument: ${unknown}\n${USAGE}`);
    process.exit(2);
  }
}

if (process.env.KESTROVA_SHOT_NETNS !== "1") {
  const inner = spawnSync("unshare", ["-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', process.execPath, ...process.argv.slice(1)], {
    stdio: "inherit", env: { ...process.env, KESTROVA_SHOT_NETNS: "1" },
  });
  if (inner.error) {
    console.error(`live-shot: no network namespace of its own (unshare -n): ${inner.error.message}`);
    process.exit(1);
  }
  process.exit(inner.status ?? 1);
}

const root = resolve(import.meta.dirname, "..");
const buildDir = resolve(root, process.argv[2] ?? process.env.KESTROVA_BUILD_DIR ?? "build");
const out = join(buildDir, "live-shot");
const app = join(buildDir, "shell/gtk/kestrova-assistant");
const PORT = 47115;
const EVENT = { eventId: "ev-shot", eventName: "Rina & Bayu" };
const LOOK = {
  title: "Rina & Bayu",
  subtitle: "Taman Sari, 14 Desember",
  customUrl: "https://example.com/rina-bayu",
  caption: "Pindai untuk foto Anda",
};
// The console window is made this size in both places, so every control sits
// at the same place.
const W = 1500;
const H = 960;

const children = [];
function start(cmd, args, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  children.push(child);
  return { child, log: () => log };
}
function stopAll() {
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
}
process.on("exit", stopAll);
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(130));

function fail(text) {
  console.error(`live-shot: ${text}`);
  process.exit(1);
}

async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

const portTaken = () => new Promise((r) => {
  const socket = createConnection({ host: "127.0.0.1", port: PORT });
  socket.once("connect", () => { socket.destroy(); r(true); });
  socket.once("error", () => r(false));
});

/** Photos of the event: soft gradients with two light discs, mostly 800 x 1200, some 1200 x 800. */
function makePhotos(count) {
  const files = [];
  for (let i = 0; i < count; i += 1) {
    const hue = (i * 47) % 360;
    const wide = i % 7 === 3;
    const file = join(out, `photo-${i}.jpg`);
    const [w, h] = wide ? [1200, 800] : [800, 1200];
    execFileSync("convert", [
      "-size", `${w}x${h}`, `gradient:hsl(${hue},60%,72%)-hsl(${(hue + 50) % 360},55%,38%)`,
      "-fill", "rgba(255,255,255,0.7)", "-draw", `circle ${w * 0.38},${h * 0.42} ${w * 0.5},${h * 0.42}`,
      "-draw", `circle ${w * 0.64},${h * 0.45} ${w * 0.74},${h * 0.45}`,
      "-quality", "88", file,
    ]);
    files.push(file);
  }
  return files;
}

/** A tablet registers and sends the photos of the event, one job each. */
async function sendPhotos(files, tag) {
  const base = `http://127.0.0.1:${PORT}`;
  const reg = await fetch(`${base}/v1/devices/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ deviceId: `shot-tablet-${tag}`, deviceName: "Booth Tablet" }),
  }).then((r) => r.json());
  for (const [i, file] of files.entries()) {
    const form = new FormData();
    form.append("metadata", new Blob([JSON.stringify({ clientJobId: `shot-${tag}-${i}`, copies: 1, target: "auto", ...EVENT })], { type: "application/json" }));
    form.append("file", new Blob([readFileSync(file)], { type: "image/jpeg" }), `photo-${i}.jpg`);
    const res = await fetch(`${base}/v1/jobs`, { method: "POST", headers: { Authorization: `Bearer ${reg.token}` }, body: form });
    if (res.status !== 200 && res.status !== 201) fail(`upload ${i}: ${res.status} ${await res.text()}`);
  }
}

/**
 * The operator's steps in the test host's page at the same size: each step is
 * the centre of what is clicked and, for a text field, the text typed there.
 */
async function operatorSteps(files) {
  const { startHost, launchBrowser, openConsole } = await import(join(root, "web/e2e/harness.mjs"));
  const host = await startHost();
  const browser = await launchBrowser();
  try {
    const { page } = await openConsole(browser.browser, host, { width: W, height: H });
    // The program below starts in Indonesian (its language list names no English).
    await page.evaluate(() => localStorage.setItem("kestrova.locale", "id"));
    await page.reload();
    await page.waitForFunction(() => window.__KESTROVA__ !== undefined);
    const server = await until("the test host's tablet server", async () => {
      const s = (await page.evaluate(() => window.__KESTROVA__.invoke("get_snapshot", {}))).server;
      return s.serving ? s : null;
    });
    if (server.port !== PORT) fail(`the test host serves tablets on ${server.port}`);
    await sendPhotos(files, "layout");
    // The same two displays as the X server below, the first holding the console.
    await host.control("displays", { method: "POST", body: JSON.stringify({
      displays: [
        { name: "DUMMY0", x: 0, y: 0, width: 1920, height: 1080 },
        { name: "DUMMY1", x: 1920, y: 0, width: 1920, height: 1080 },
      ],
      main: 0,
    }) });

    const steps = [];
    const click = async (what, locator, text) => {
      await locator.waitFor();
      const b = await locator.boundingBox();
      if (b.y < 0 || b.y + b.height > H) fail(`${what} is outside the window in the test host`);
      steps.push({ what, x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2), text });
      await locator.click();
      if (text !== undefined) await locator.fill(text);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(out, `layout-${steps.length}.png`) });
    };
    await click("the Gallery tab", page.getByRole("tab", { name: /^Galeri/ }));
    await click("the event", page.locator(`[data-event="${EVENT.eventId}"] > button`).first());
    await click("Go live", page.locator("[data-live-button]"));
    const panel = page.locator("[data-live-panel]");
    await click("the title", panel.locator('[data-field="title"]'), LOOK.title);
    await click("the second line", panel.locator('[data-field="subtitle"]'), LOOK.subtitle);
    await click("the custom QR source", panel.locator('[data-qr-source="custom"]'));
    await click("the QR link", panel.locator('[data-field="customUrl"]'), LOOK.customUrl);
    await click("the caption", panel.locator('[data-field="caption"]'), LOOK.caption);
    // The right column may have scrolled: the footer's last button stays put.
    await click("Go live on the display", panel.locator("footer button").last());
    return steps;
  } finally {
    await browser.close();
    await host.stop();
  }
}

if (!existsSync(app)) fail(`no ${app}: build first`);
if (await portTaken()) fail(`something in this network namespace already listens on ${PORT}`);
rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "home"), { recursive: true });

const files = makePhotos(16);
const steps = await operatorSteps(files);
await until("the test host to let go of the tablet port", async () => !(await portTaken()));

// Two displays side by side.
const free = [...Array(40).keys()].map((n) => n + 160)
  .find((n) => !existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`));
if (free === undefined) fail("no free display number");
const display = `:${free}`;
writeFileSync(join(out, "xorg.conf"), `Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 1080
  EndSubSection
EndSection
`);
const xorg = start("Xorg", [display, "-config", join(out, "xorg.conf"), "-logfile", join(out, "xorg.log"), "-nolisten", "tcp", "-noreset"]);
await until("the X server", () => existsSync(`/tmp/.X11-unix/X${free}`) || xorg.child.exitCode !== null);
if (xorg.child.exitCode !== null) fail(`the X server ended: ${xorg.log()}`);
const x = { ...process.env, DISPLAY: display };
const run = (cmd, ...args) => execFileSync(cmd, args, { env: x, stdio: ["ignore", "pipe", "pipe"] }).toString().trim();
/** A picture of display 0 or 1. */
const shoot = (n, name) => run("import", "-window", "root", "-crop", `1920x1080+${1920 * n}+0`, "+repage", join(out, name));
await until("two outputs of 1920 x 1080", () => {
  try {
    try { run("xrandr", "--addmode", "DUMMY1", "1920x1080"); } catch { /* already there */ }
    run("xrandr", "--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--output", "DUMMY1", "--mode", "1920x1080", "--pos", "1920x0");
    return run("xrandr", "--listmonitors").split("\n").filter((l) => / DUMMY[01]$/.test(l)).length === 2;
  } catch {
    return false;
  }
}, 5000);
start("openbox", [], { DISPLAY: display });
await sleep(600);

const home = join(out, "home");
const product = start(app, [], {
  DISPLAY: display, GDK_BACKEND: "x11", NO_AT_BRIDGE: "1", HOME: home, XDG_DATA_HOME: join(home, ".local/share"),
  LANG: "C.UTF-8", LANGUAGE: "", LC_ALL: "",
});
const win = await until("the console window", () => {
  if (product.child.exitCode !== null) fail(`the program ended: ${product.log()}`);
  try { return run("xdotool", "search", "--name", "^Kestrova Assistant$").split("\n")[0]; } catch { return ""; }
});
run("xdotool", "windowsize", "--sync", win, String(W), String(H));
run("xdotool", "windowmove", "--sync", win, "40", "40");
await sleep(3000);
await until("the program's tablet server", portTaken);
await sendPhotos(files, "booth");
await sleep(2000);

const geometry = run("xdotool", "getwindowgeometry", win);
const [, gw, gh] = geometry.match(/Geometry: (\d+)x(\d+)/).map(Number);
if (gw !== W || gh !== H) fail(`the console window is ${gw} x ${gh}, not ${W} x ${H}`);
for (const step of steps) {
  const last = step === steps.at(-1);
  if (last) shoot(0, "console.png");
  run("xdotool", "mousemove", "--window", win, String(step.x), String(step.y), "click", "1");
  await sleep(700);
  if (step.text !== undefined) {
    run("xdotool", "type", "--delay", "20", step.text);
    await sleep(300);
  }
  shoot(0, `step-${steps.indexOf(step) + 1}.png`);
  if (product.child.exitCode !== null) fail(`the program ended after ${step.what}: ${product.log()}`);
}
// The live window opens full screen on the second display; its photos fade in.
await until("the live window", () => {
  try { return run("xdotool", "search", "--name", "^Kestrova Live$"); } catch { return ""; }
});
// Software drawing on a busy machine takes its time: the wall, the spotlight
// and the QR card are all in after some seconds.
await sleep(15000);
shoot(1, "live.png");
writeFileSync(join(out, "program.log"), product.log());
// The guests' QR code must read back as the link typed in the panel.
let read = "";
try { read = run("zbarimg", "-q", "--raw", join(out, "live.png")); } catch { /* nothing readable */ }
if (read !== LOOK.customUrl) fail(`the live window's QR code reads "${read}", not ${LOOK.customUrl}; see ${join(out, "live.png")}`);
console.log(`live-shot: ${join(out, "console.png")} and ${join(out, "live.png")} (the QR code reads back)`);
stopAll();
await sleep(500);
process.exit(0);
