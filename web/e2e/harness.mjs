// Starts the loopback test host (the real core and page) with a fresh home
// folder, and drives the page in Debian's Chromium through playwright-core.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { connect } from "node:net";
import { chromium } from "playwright-core";

const buildDir = process.env.KESTROVA_BUILD_DIR ?? resolve(import.meta.dirname, "../../build");
export const testhostPath = join(buildDir, "shell/testhost/kestrova-testhost");

const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--no-first-run",
];

const TABLET_PORT = 47115;

/** True when something accepts connections on the tablet port. */
function tabletPortHeld() {
  return new Promise((resolveHeld) => {
    const socket = connect({ host: "127.0.0.1", port: TABLET_PORT });
    socket.once("connect", () => { socket.destroy(); resolveHeld(true); });
    socket.once("error", () => resolveHeld(false));
  });
}

/**
 * Every host binds the fixed tablet port. A host still shutting down from the
 * previous test file (or another run on the machine) would make the new one
 * retry its bind with growing pauses, so the start waits for the port first.
 */
async function waitForTabletPort(limitMs = 30000) {
  const until = Date.now() + limitMs;
  while (await tabletPortHeld()) {
    if (Date.now() > until) {
      process.stderr.write(`warning: port ${TABLET_PORT} is still held by another process\n`);
      return;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

let hostsRunning = 0; // hosts this test file started and has not stopped

/** Starts a test host; resolves once it prints its login address. */
export async function startHost({ args = [], env = {}, home } = {}) {
  if (hostsRunning === 0) await waitForTabletPort();
  const dir = home ?? mkdtempSync(join(tmpdir(), "kestrova-e2e-"));
  const child = spawn(testhostPath, args, {
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: join(dir, ".local/share"), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  hostsRunning++;
  child.once("exit", () => { hostsRunning--; });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const line = await new Promise((resolveLine, reject) => {
    const rl = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`test host did not start: ${stderr}`)), 20000);
    rl.on("line", (l) => {
      if (l.startsWith("KESTROVA_TESTHOST ")) { clearTimeout(timer); resolveLine(l); }
    });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`test host exited ${code}: ${stderr}`)); });
  });
  const [, loginUrl, token] = line.split(" ");
  const origin = new URL(loginUrl).origin;
  const control = async (path, { method = "GET", body } = {}) => {
    const res = await fetch(`${origin}/__control/${path}`, {
      method, body, headers: { "X-Kestrova-Token": token },
    });
    return res.json();
  };
  const stop = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await exited;
    }
    if (!home) rmSync(dir, { recursive: true, force: true });
  };
  return { child, dir, origin, loginUrl, token, control, stop, stderr: () => stderr };
}

/** Launches headless Chromium; playwright gives each launch a fresh, temporary profile. */
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: "/usr/lib/chromium/chromium", args: CHROMIUM_ARGS, headless: true });
  return { browser, close: () => browser.close() };
}

/**
 * Opens the console page of a host in a new page of the given size;
 * `prepare(page)` runs before the page loads (to route its bridge, say).
 */
export async function openConsole(browser, host, { label = "main", width = 1180, height = 780, prepare } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  await prepare?.(page);
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text());
  });
  // Failed loads are named by address; the browser's own favicon probe is not the page's.
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) problems.push(`${r.status()} ${r.url()}`);
  });
  await page.goto(host.loginUrl);
  if (label !== "main") await page.goto(`${host.origin}/index.html?label=${label}`);
  await page.waitForFunction(() => window.__KESTROVA__ !== undefined);
  return { page, context, problems };
}

export const testCupsdPath = join(buildDir, "core/kestrova-test-cupsd");

/**
 * Starts a private print scheduler (file-backed queues whose printed bytes can
 * be read back). `cups.command("add Photo_A pass Photo Printer A")` resolves
 * to the answer line; pass `cups.env` to startHost so the core uses it.
 */
export async function startCupsd() {
  const child = spawn(testCupsdPath, [], { stdio: ["pipe", "pipe", "inherit"] });
  const rl = createInterface({ input: child.stdout });
  const lines = [];
  const waiting = [];
  rl.on("line", (l) => { const w = waiting.shift(); if (w) w(l); else lines.push(l); });
  const next = () => new Promise((r) => { const l = lines.shift(); if (l !== undefined) r(l); else waiting.push(r); });
  const first = await next();
  if (!first.startsWith("CUPS_SERVER=")) throw new Error(`print scheduler did not start: ${first}`);
  const server = first.slice("CUPS_SERVER=".length);
  const command = async (text) => {
    child.stdin.write(`${text}\n`);
    const answer = await next();
    if (answer.startsWith("error")) throw new Error(`${text}: ${answer}`);
    return answer.replace(/^ok ?/, "");
  };
  const stop = async () => {
    if (child.exitCode !== null) return;
    const exited = new Promise((r) => child.once("exit", r));
    child.stdin.end();
    await exited;
  };
  return { server, env: { CUPS_SERVER: server }, command, stop };
}
