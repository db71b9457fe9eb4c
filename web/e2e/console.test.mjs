// The console's frame against the real core: the header follows the
// snapshots the core pushes, the language and theme survive a reload, and
// revoking a tablet from the list reaches the core.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";

const API = "http://127.0.0.1:47115";
const SHOTS = resolve(import.meta.dirname, "../test-results");

let host, browser;
before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  host = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

async function registerTablet(deviceId, deviceName) {
  for (let attempt = 0; attempt < 150; attempt++) {
    try {
      const res = await fetch(`${API}/v1/devices/register`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ deviceId, deviceName }),
      });
      assert.equal(res.status, 200);
      return (await res.json()).token;
    } catch (e) {
      if (e instanceof assert.AssertionError) throw e;
      await new Promise((r) => setTimeout(r, 200)); // the server is still starting
    }
  }
  throw new Error(`the tablet server did not answer; the host said: ${host.stderr()}`);
}

test("the header chips follow the snapshots the core pushes", async () => {
  const { page, context, problems } = await openConsole(browser.browser, host);
  const chip = page.locator("button[aria-label$='tablets active'], button[aria-label$='tablet aktif']");
  await chip.waitFor();
  assert.match(await chip.getAttribute("aria-label"), /^0 (of|dari) 0 /);

  await registerTablet("tablet-a", "Booth Kiri");
  await page.waitForFunction(() =>
    [...document.querySelectorAll("button[aria-label]")].some((b) => /^1 (of|dari) 1 /.test(b.getAttribute("aria-label"))));
  // Serving: the "server unavailable" alert is gone.
  await page.waitForFunction(() => !document.body.innerText.includes("Server unavailable")
    && !document.body.innerText.includes("Server belum berjalan"));
  assert.deepEqual(problems, []);
  await context.close();
});

test("language and theme are remembered across reloads", async () => {
  const { page, context } = await openConsole(browser.browser, host);
  const lang = () => page.evaluate(() => document.documentElement.lang);
  const first = await lang();
  await page.getByRole("button", { name: /Switch language|Ganti bahasa/ }).click();
  const switched = await lang();
  assert.notEqual(switched, first);
  const themeBefore = await page.evaluate(() => document.documentElement.dataset.theme);
  await page.locator("button[aria-label*='theme'], button[aria-label*='tema']").first().click();
  const themeAfter = await page.evaluate(() => localStorage.getItem("kestrova.theme"));
  assert.ok(themeAfter, "a theme choice is stored");

  await page.reload();
  await page.waitForFunction(() => window.__KESTROVA__ !== undefined);
  assert.equal(await lang(), switched);
  assert.equal(await page.evaluate(() => localStorage.getItem("kestrova.locale")), switched);
  assert.equal(await page.evaluate(() => localStorage.getItem("kestrova.theme")), themeAfter);
  assert.ok(themeBefore !== undefined);
  await context.close();
});

test("revoking a tablet from the list reaches the core", async () => {
  await registerTablet("tablet-a", "Booth Kiri"); // the same tablet again: still one pairing
  const token = await registerTablet("tablet-b", "Booth Kanan");
  const { page, context } = await openConsole(browser.browser, host);
  await page.evaluate(() => localStorage.setItem("kestrova.locale", "en"));
  await page.reload();
  const chip = page.locator("button[aria-label$='tablets active']");
  await chip.waitFor();
  await page.waitForFunction(() =>
    [...document.querySelectorAll("button[aria-label]")].some((b) => /^\d+ of 2 tablets active$/.test(b.getAttribute("aria-label"))));
  await chip.click();
  await page.getByRole("button", { name: "Revoke access for Booth Kanan" }).click();
  await page.getByRole("button", { name: "Revoke access", exact: true }).click();
  await page.waitForFunction(() =>
    [...document.querySelectorAll("button[aria-label]")].some((b) => /^\d+ of 1 tablet active$/.test(b.getAttribute("aria-label"))));

  const snap = await page.evaluate(() => window.__KESTROVA__.invoke("get_snapshot", {}));
  assert.deepEqual(snap.devices.map((d) => d.deviceId), ["tablet-a"]);
  // The revoked token no longer answers.
  const res = await fetch(`${API}/v1/jobs/anything`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(res.status, 401);
  await context.close();
});

test("the console looks finished in light and dark", async () => {
  for (const theme of ["light", "dark"]) {
    const { page, context } = await openConsole(browser.browser, host);
    await page.evaluate((t) => { localStorage.setItem("kestrova.theme", t); localStorage.setItem("kestrova.locale", "id"); }, theme);
    await page.reload();
    // Pictured once the page has its theme and the core's snapshot on screen.
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await page.locator('main[aria-busy="false"]').waitFor();
    await page.screenshot({ path: `${SHOTS}/console-${theme}.png` });
    await context.close();
  }
});
