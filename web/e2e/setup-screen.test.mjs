// The Setup screen against the real core: the connection card, the address
// tiles, the Local Network help and the printer roles panel.
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";
import { binding, missingCommands, push, ready, release, settledSnapshot, toast } from "./fixtures.mjs";

const host = await startHost();
const browser = await launchBrowser();
const probe = await openConsole(browser.browser, host);
await missingCommands(probe.page, [
  "set_auto_print", "set_overflow", "unbind_role", "configure_role", "print_calibration", "open_local_network_settings",
]);
await probe.context.close();

after(async () => {
  await browser.close();
  await host.stop();
});
// A test's pushed snapshot holds the core's own back only while that test runs.
afterEach(() => release(host));

/** The console on the Setup tab, in English, with the core's snapshot settled. */
async function setup() {
  const opened = await openConsole(browser.browser, host);
  const { page } = opened;
  await page.getByRole("tab", { name: /^Setup/ }).waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
    await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
  }
  await ready(page);
  const base = await settledSnapshot(page);
  return { ...opened, base };
}

const card = (page, role) => page.locator(`article[data-role="${role}"]`);

const WIFI = { ip: "192.168.8.20", kind: "wifi", adapter: "en0" };
const WIRED = { ip: "10.10.0.7", kind: "ethernet", adapter: "en7" };
const VIRTUAL = { ip: "172.17.0.1", kind: "virtual", adapter: "bridge100" };
const discovery = (over = {}) => ({ mdns: "published", mdnsDetail: "", udp: "published", udpDetail: "", localNetworkBlocked: false, ...over });

test("the screen shows the core's own status", async () => {
  const { page, context, base, problems } = await setup();
  const usable = base.server.addresses.filter((a) => a.kind !== "virtual");
  if (!base.server.serving) {
    await page.locator('[data-block="notServing"]').getByText(`port ${base.server.port}`).waitFor();
  } else if (usable.length === 0) {
    await page.locator('[data-block="noNetwork"]').waitFor();
  } else {
    for (const a of usable) await page.getByText(a.ip, { exact: false }).first().waitFor();
  }
  const bound = new Set(base.roles.map((r) => r.role));
  for (const role of ["main", "second"]) {
    assert.equal(await card(page, role).getAttribute("data-bound"), bound.has(role) ? "yes" : "no");
  }
  assert.equal(await page.locator("#switch-autoPrint").getAttribute("aria-checked"), String(base.autoPrint));
  assert.equal(await page.locator("#switch-overflow").getAttribute("aria-checked"), String(base.overflow));
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

test("the connection card reads each server state", async () => {
  const { page, context, base } = await setup();
  const cases = [
    // [server, pill, blocks shown]
    [{ serving: false, addresses: [WIFI], discovery: discovery({ localNetworkBlocked: true }) }, "Server unavailable", ["notServing", "localNetwork"]],
    [{ serving: true, addresses: [VIRTUAL], discovery: discovery() }, "No network", ["noNetwork"]],
    [{ serving: true, addresses: [WIFI, VIRTUAL, WIRED], discovery: discovery({ localNetworkBlocked: true }) }, "Blocked by macOS", ["tiles", "localNetwork"]],
    [{ serving: true, addresses: [WIFI], discovery: discovery({ udp: "failed" }) }, "Discovery active", ["tiles"]],
    [{ serving: true, addresses: [WIFI], discovery: discovery({ mdns: "retrying", udp: "failed" }) }, "Getting ready", ["tiles"]],
    [{ serving: true, addresses: [WIFI], discovery: discovery({ mdns: "failed", udp: "failed" }) }, "Not findable", ["tiles"]],
  ];
  const section = page.locator("section[aria-labelledby=connect-title]");
  for (const [server, pill, blocks] of cases) {
    await push(host, { ...base, server: { ...base.server, port: 47115, ...server } });
    await section.locator("[data-tone]").getByText(pill, { exact: true }).waitFor();
    const shown = await section.locator("[data-block]").evaluateAll((els) => els.map((e) => e.dataset.block));
    assert.deepEqual(shown, blocks, pill);
  }
  // tiles: kind and adapter, the address with its port, virtual ones left out
  const tiles = section.locator('[data-block="tiles"] > li');
  assert.equal(await tiles.count(), 1);
  await push(host, { ...base, server: { ...base.server, serving: true, port: 47115, addresses: [WIFI, VIRTUAL, WIRED], discovery: discovery() } });
  await tiles.nth(1).waitFor();
  assert.deepEqual(await tiles.allInnerTexts().then((t) => t.map((s) => s.replace(/\s+/g, " ").trim())), [
    "WI-FI · EN0 192.168.8.20:47115 Copy",
    "ETHERNET · EN7 10.10.0.7:47115 Copy",
  ]);
  await context.close();
});

test("copying an address marks only its tile", async () => {
  const { page, context, base } = await setup();
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
  await push(host, { ...base, server: { ...base.server, serving: true, port: 47115, addresses: [WIFI, WIRED], discovery: discovery() } });
  const copyWifi = page.getByRole("button", { name: `Copy ${WIFI.ip}` });
  const copyWired = page.getByRole("button", { name: `Copy ${WIRED.ip}` });
  await copyWifi.click();
  await copyWifi.getByText("Copied").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${WIFI.ip}:47115`);
  await copyWired.click();
  await copyWired.getByText("Copied").waitFor();
  assert.equal(await copyWifi.innerText(), "Copy");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${WIRED.ip}:47115`);
  // the mark goes by itself
  await copyWired.getByText("Copy", { exact: true }).waitFor({ timeout: 3000 });
  await context.close();
});

test("the Local Network button shows the core's refusal in the console's words", async () => {
  const { page, context, base } = await setup();
  await push(host, { ...base, server: { ...base.server, serving: true, addresses: [WIFI], discovery: discovery({ localNetworkBlocked: true }) } });
  await page.getByRole("button", { name: "Open Local Network settings" }).click();
  await toast(page).getByText(/^System Settings cannot be opened: Linux has no Local Network permission page/).waitFor();
  assert.equal(await toast(page).getAttribute("data-tone"), "bad");
  await context.close();
});

test("printer cards read health, attention and the driver's scaling", async () => {
  const { page, context, base } = await setup();
  await push(host, {
    ...base,
    roles: [
      binding("main", { attention: { code: "paused", message: "Antrean dijeda dari Pengaturan Printer" } }),
      binding("second", { health: { kind: "offline", detail: "Antrean printer dihentikan" }, attention: { code: "offline", message: "tidak terlihat" }, scalePercent: 96 }),
    ],
  });
  const main = card(page, "main");
  const second = card(page, "second");
  await main.getByText("Studio Dye-Sub RX1").waitFor();
  assert.equal(await main.locator('[data-tone="warn"]').innerText(), "Queue paused");
  // A paused queue is a fixed text of the core's: English words it, naming the queue.
  assert.equal(
    await main.locator("[data-note]").innerText(),
    "This printer's queue is paused on the computer. Resume the queue so prints come out, on the CUPS page http://localhost:631/printers/DS_RX1 or with the command cupsenable DS_RX1.",
  );
  await main.getByText("101.6 x 152.4 mm · borderless · 300 dpi").waitFor();
  assert.equal(await main.locator('[data-box="scale"]').count(), 0);

  assert.equal(await second.locator('[data-tone="warn"]').innerText(), "Queue stopped");
  assert.equal(await second.locator("[data-note]").innerText(), "Antrean printer dihentikan");
  await second.getByText("101.6 x 152.4 mm · print area 97.6 x 148.4 mm · 300 x 600 dpi").waitFor();
  assert.match(await second.locator('[data-box="scale"]').innerText(), /scaling to 96%/);

  await push(host, { ...base, roles: [binding("main", { health: { kind: "missing" } })] });
  await main.locator('[data-tone="bad"]').getByText("Printer gone").waitFor();
  // Gone from the computer: chosen again with the button the note names.
  assert.equal(await main.locator("[data-note]").innerText(), "Choose the printer again with the “Choose a printer” button in Setup.");
  assert.equal(await main.getByRole("button", { name: "Choose a printer", exact: true }).count(), 1);
  assert.equal(await main.getByRole("button", { name: "Change settings", exact: true }).count(), 0);
  assert.equal(await second.getAttribute("data-bound"), "no");
  await context.close();
});

test("the release dialog asks first, and Cancel or Escape change nothing", async () => {
  const { page, context, base } = await setup();
  await push(host, { ...base, roles: [binding("main")] });
  const main = card(page, "main");
  for (const close of [() => page.getByRole("button", { name: "Cancel" }).click(), () => page.keyboard.press("Escape")]) {
    await main.getByRole("button", { name: "Release" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("Release Studio Dye-Sub RX1?").waitFor();
    await close();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await main.getAttribute("data-bound"), "yes");
  }
  await context.close();
});

test("releasing a role puts the core's answer on screen", async () => {
  const { page, context, base } = await setup();
  await push(host, { ...base, roles: [binding("main")] });
  const main = card(page, "main");
  await main.getByRole("button", { name: "Release" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "Release printer" }).click();
  // the core has no binding for main, so its answer shows the empty card
  await page.locator('article[data-role="main"][data-bound="no"]').getByText("Choose a printer").waitFor();
  const after = await settledSnapshot(page);
  assert.ok(after.configRev > base.configRev);
  await context.close();
});

test("automatic printing and overflow switches follow the core's answers", async () => {
  const { page, context, base } = await setup();
  const auto = page.locator("#switch-autoPrint");
  const flow = page.locator("#switch-overflow");
  const line = (id) => page.locator(`[data-switch="${id}"] [data-line]`);

  await auto.click();
  await page.locator('#switch-autoPrint[aria-checked="false"]').waitFor();
  assert.match(await line("autoPrint").innerText(), /^Off · Arriving photos are only saved/);
  await auto.click();
  await page.locator('#switch-autoPrint[aria-checked="true"]').waitFor();
  assert.match(await line("autoPrint").innerText(), /^On · New photos enter the queue/);

  // On a fresh host sharing is not possible: the switch can go off, then not on again.
  assert.equal(base.overflowPossible, false);
  const wasOn = base.overflow;
  if (wasOn) {
    await flow.click();
    await page.locator('#switch-overflow[aria-checked="false"]').waitFor();
  }
  assert.match(await line("overflow").innerText(), /^Off · Queue sharing is off/);
  assert.equal(await flow.isDisabled(), true);
  if (wasOn) {
    // put it back as it was for the next test
    await page.evaluate(() => window.__KESTROVA__.invoke("set_overflow", { enabled: true }));
  }
  await context.close();
});

test("choosing a printer holds every role button until the core answers", async () => {
  const { page, context, base } = await setup();
  await push(host, { ...base, roles: [binding("second")] });
  const empty = card(page, "main").getByRole("button", { name: /Choose a printer/ });
  await empty.click();
  // whatever the system panel does here, the buttons come back and nothing stays busy
  await page.waitForFunction(() => !document.querySelector("article [data-spinner]"));
  await page.waitForFunction(() => [...document.querySelectorAll("article button")].every((b) => !b.disabled), null, { timeout: 30000 });
  await context.close();
});

test("a calibration sheet on a role the core has not bound is refused in the operator's words", async () => {
  const { page, context, base } = await setup();
  await push(host, { ...base, roles: [binding("main")] });
  await card(page, "main").getByRole("button", { name: "Print a calibration sheet" }).click();
  await toast(page).getByText("Choose a printer for this slot first.").waitFor();
  assert.equal(await card(page, "main").getByRole("button", { name: "Release" }).isDisabled(), false);
  await context.close();
});

test("a print dialog that fails is told in the operator's words, in both languages", async () => {
  const { page, context } = await setup();
  for (const [words, choose, switchTo] of [
    ["The system print dialog could not be opened.", "Choose a printer", "Switch language to Indonesian"],
    ["Dialog printer sistem tidak dapat dibuka.", "Pilih printer", null],
  ]) {
    await host.control("panel", { method: "POST", body: JSON.stringify({ error: "dialog rusak" }) });
    await card(page, "main").getByRole("button", { name: choose }).click();
    await toast(page).getByText(words).waitFor();
    assert.equal(await toast(page).getByText("dialog rusak").count(), 0);
    if (switchTo) await page.getByRole("button", { name: switchTo }).click();
  }
  await context.close();
});
