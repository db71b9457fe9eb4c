// The page reaches the core through the test host's bridge: commands in,
// events out, and nothing for a page of another origin.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";

let host, browser;
before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

test("the page calls a command and receives an event", async () => {
  const { page, context } = await openConsole(browser.browser, host);
  const label = await page.evaluate(() => window.__KESTROVA__.label);
  assert.equal(label, "main");

  const unknown = await page.evaluate(() => window.__KESTROVA__.invoke("no_such_command", {}).then(() => "ok", (e) => e));
  assert.equal(unknown, "Command no_such_command not found");
  const refused = await page.evaluate(() =>
    window.__KESTROVA__.invoke("open_local_network_settings", {}).then(() => "ok", (e) => e));
  assert.match(refused, /^Pengaturan Sistem tidak dapat dibuka: /);

  await page.evaluate(() => {
    window.__received = [];
    return window.__KESTROVA__.listen("ping", (p) => window.__received.push(p));
  });
  await host.control("emit?event=ping", { method: "POST", body: JSON.stringify({ n: 7 }) });
  await page.waitForFunction(() => window.__received.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__received), [{ n: 7 }]);
  await context.close();
});

test("the page's open dialog answers from the scripted queue and logs what was asked", async () => {
  const { page, context } = await openConsole(browser.browser, host);
  await host.control("dialog", { method: "POST", body: JSON.stringify("/tmp/Acara") });
  const open = () => page.evaluate(() => window.__KESTROVA__.openDialog({ title: "Pilih folder", directory: true }));
  assert.equal(await open(), "/tmp/Acara");
  assert.equal(await open(), null, "nothing queued counts as cancelled");
  const log = await host.control("log");
  assert.deepEqual(log.filter((l) => l.startsWith("dialog:")).slice(-2), ["dialog:folder:", "dialog:folder:"]);
  await context.close();
});

test("a page of another origin cannot reach the bridge", async () => {
  // The same host name on another port: the browser sends the login cookie
  // (same site), so only the Origin check stands between it and the commands.
  const foreign = createServer((_, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end("<!doctype html><title>foreign</title>");
  });
  await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
  const { page, context } = await openConsole(browser.browser, host);
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
  const bridgeUrl = `${host.origin.replace("http", "ws")}/__bridge`;
  const outcome = await page.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.onopen = () => resolve("opened");
    ws.onerror = () => resolve("refused");
  }), bridgeUrl);
  assert.equal(outcome, "refused");
  await context.close();
  foreign.close();
});

test("the page files need the login, and come with the security policy", async () => {
  const anonymous = await fetch(`${host.origin}/index.html`);
  assert.equal(anonymous.status, 403);
  const login = await fetch(host.loginUrl, { redirect: "manual" });
  const cookie = login.headers.get("set-cookie").split(";")[0];
  const res = await fetch(`${host.origin}/index.html`, { headers: { cookie } });
  assert.equal(res.status, 200);
  assert.match(res.headers.get("content-security-policy"),
    /^default-src 'self'; img-src 'self' data: asset: \S+; style-src 'self' 'unsafe-inline'; script-src 'self'( 'sha256-[A-Za-z0-9+/=]+'){4}$/);
});

test("a command that needs the state answers its text before the state is registered", async () => {
  const bare = await startHost({ args: ["--no-state"] });
  try {
    const { page, context } = await openConsole(browser.browser, bare);
    const answer = await page.evaluate(() => window.__KESTROVA__.invoke("get_snapshot", {}).then(() => "ok", (e) => e));
    assert.equal(answer,
      "state not managed for field `state` on command `get_snapshot`. You must call `.manage()` before using this command");
    await context.close();
  } finally {
    await bare.stop();
  }
});
