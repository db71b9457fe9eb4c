// The Queue screen against the real core: the worklist, the job drawer,
// cancelling and clearing, the language switch and the screenshots of both
// screens in both themes.
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";
import { binding, busyQueue, job, missingCommands, push, pushUntil, ready, release, servingSnapshot, settledSnapshot, toast, uploadFromTablet } from "./fixtures.mjs";

const SHOTS = resolve(import.meta.dirname, "../test-results");
mkdirSync(SHOTS, { recursive: true });

const host = await startHost();
const browser = await launchBrowser();
const probe = await openConsole(browser.browser, host);
await missingCommands(probe.page, ["cancel_job", "clear_finished"]);
const serving = (await servingSnapshot(probe.page)).server.serving;
await probe.context.close();

after(async () => {
  await browser.close();
  await host.stop();
});
// A test's pushed snapshot holds the core's own back only while that test runs.
afterEach(() => release(host));

async function open(tab, { dark = false } = {}) {
  const opened = await openConsole(browser.browser, host);
  const { page } = opened;
  if (dark) await page.emulateMedia({ colorScheme: "dark" });
  await page.getByRole("tab", { name: /^Setup/ }).waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
    await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
  }
  await ready(page);
  const base = await settledSnapshot(page);
  if (tab) await page.getByRole("tab", { name: new RegExp(`^${tab}`) }).click();
  return { ...opened, base };
}

const rowIds = (page) => page.locator("[data-job]").evaluateAll((els) => els.map((e) => e.dataset.job));
const rowPill = (page, id) => page.locator(`[data-job="${id}"] [data-tone]`).last();

test("the list groups and orders the jobs no printer shows", async () => {
  const { page, context, base } = await open("Queue");
  const state = { ...base, jobs: busyQueue(), roles: [binding("main"), binding("second")] };
  // Each check waits on what it reads, so it never reads a list half drawn.
  const until = (check, arg) => pushUntil(host, page, state, check, arg);
  // lane jobs (the first running job of each role) are on the print line, not here
  await until(
    (ids) => JSON.stringify([...document.querySelectorAll("[data-job]")].map((e) => e.dataset.job)) === JSON.stringify(ids),
    ["unknown", "failed", "wait-1", "wait-2", "done"],
  );
  await until(() => [...document.querySelectorAll('[role="tab"]')].some((t) => t.textContent.trim() === "Queue (4)"));
  await until(() => document.body.innerText.includes("4 active"));

  const pills = {
    unknown: ["warn", "Unknown after sending"],
    failed: ["bad", "Failed before it was sent"],
    "wait-1": ["warn", "Waiting for a printer"],
    "wait-2": ["busy", "Waiting in the queue"],
    done: ["ok", "Spooler completed"],
  };
  await until((want) => Object.entries(want).every(([id, [tone, text]]) => {
    const all = document.querySelectorAll(`[data-job="${id}"] [data-tone]`);
    const pill = all[all.length - 1];
    return pill?.dataset.tone === tone && pill.innerText.trim() === text;
  }), pills);

  // finished rows carry no stepper; waiting rows carry it with the holding line
  await until(() => {
    const unknown = document.querySelector('[data-job="unknown"]');
    const text = unknown?.innerText ?? "";
    return unknown.querySelectorAll("[data-stepper]").length === 0
      && text.includes("Printer utama sibuk; dialihkan ke printer kedua")
      && text.includes("Moved")
      && text.includes("Second printer · 1 sheet · 101.6 x 152.4 mm");
  });
  await until(() => {
    const waiting = document.querySelector('[data-job="wait-1"]');
    const text = waiting?.innerText ?? "";
    const stages = [...(waiting?.querySelectorAll("[data-stage]") ?? [])].map((e) => e.dataset.stage);
    return text.includes("Main printer · Copy 1 of 3") && text.includes("Waiting its turn for a printer.")
      && JSON.stringify(stages) === JSON.stringify(["reached", "open", "open", "open"]);
  });
  await until(() => document.querySelector('[data-job="failed"] [role="img"][aria-label="Has a warning"]') !== null);
  await context.close();
});

test("a long queue shows 30 rows and counts the rest", async () => {
  const { page, context, base } = await open("Queue");
  const now = Date.now();
  const failed = [1, 2].map((n) => job(`f${n}`, { state: "failed", finishedAtMs: now - n * 1000 }));
  const waiting = Array.from({ length: 31 }, (_, n) => job(`w${n}`, { createdAtMs: now - 100_000 + n }));
  await push(host, { ...base, jobs: [...waiting, ...failed] });
  await page.locator('[data-row="notShown"]').getByText("+3 more prints waiting their turn").waitFor();
  const ids = await rowIds(page);
  assert.equal(ids.length, 30);
  assert.deepEqual(ids.slice(0, 4), ["f1", "f2", "w0", "w1"]);
  assert.equal(ids.at(-1), "w27");
  await context.close();
});

test("a row keeps its element while its job stays, whatever a snapshot changes around it", async () => {
  const { page, context, base } = await open("Queue");
  const jobs = busyQueue();
  const first = { ...base, jobs };
  // Another job needing somebody goes on top, a waiting one leaves, and the
  // watched job itself moves on from waiting for a printer.
  const next = {
    ...base,
    jobs: [
      job("fresh-failed", { state: "failed", createdAtMs: Date.now(), finishedAtMs: Date.now() }),
      ...jobs.filter((j) => j.id !== "wait-2").map((j) => (j.id === "wait-1" ? { ...j, state: "queued" } : j)),
    ],
  };
  const shows = (ids) => JSON.stringify([...document.querySelectorAll("[data-job]")].map((e) => e.dataset.job)) === JSON.stringify(ids);
  await pushUntil(host, page, first, shows, ["unknown", "failed", "wait-1", "wait-2", "done"]);
  const row = await page.locator('[data-job="wait-1"]').elementHandle();
  await pushUntil(host, page, next, shows, ["fresh-failed", "unknown", "failed", "wait-1", "done"]);
  await rowPill(page, "wait-1").getByText("Waiting in the queue").waitFor();
  assert.equal(await row.evaluate((el) => el.isConnected && el === document.querySelector('[data-job="wait-1"]')), true);
  await context.close();
});

test("the drawer tells the whole story of one job", async () => {
  const { page, context, base } = await open("Queue");
  await push(host, { ...base, jobs: busyQueue() });
  await page.locator('[data-job="unknown"]').click();
  const drawer = page.getByRole("dialog");
  await drawer.getByText("Asked for: Automatic · Done by: Second printer").waitFor();
  await drawer.locator('[data-box="unknown"]').getByText(/Paper may have moved/).waitFor();
  assert.equal(await drawer.locator('[data-tone]').first().getAttribute("data-tone"), "warn");
  await drawer.getByText("97.6 x 148.4 mm").waitFor();
  await drawer.getByText("2.0 / 2.0 mm").waitFor();
  await drawer.getByText("1200 x 1800 px · 2.3 MB · 1 sheet · borderless").waitFor();
  assert.equal(await drawer.getByRole("button", { name: "Cancel" }).isDisabled(), true);
  await drawer.getByRole("button", { name: "Technical details" }).click();
  await drawer.getByText("EPSON_L8050-7").waitFor();
  await drawer.getByText("tablet-unknown").waitFor();
  await page.keyboard.press("Escape");
  await drawer.waitFor({ state: "detached" });

  // a waiting job: busy in the drawer, cancellable, the copy in the placement
  // line, which names no printer as having done it
  await page.locator('[data-job="wait-1"]').click();
  await drawer.getByText("Asked for: Automatic · Copy 1 of 3", { exact: true }).waitFor();
  assert.equal(await drawer.locator('[data-tone]').first().getAttribute("data-tone"), "busy");
  await drawer.getByText("Has not reached a printer yet.").waitFor();
  assert.equal(await drawer.getByRole("button", { name: "Cancel" }).isDisabled(), false);
  // without a spooler ticket the technical details have four rows
  await drawer.getByRole("button", { name: "Technical details" }).click();
  assert.equal(await drawer.locator("dl dt").count(), 4);
  await drawer.getByRole("button", { name: "Close" }).click();
  await drawer.waitFor({ state: "detached" });
  await context.close();
});

test("cancelling a job the core does not hold shows its refusal and keeps the drawer", async () => {
  const { page, context, base } = await open("Queue");
  await push(host, { ...base, jobs: [job("ghost", { state: "queued" })] });
  await page.locator('[data-job="ghost"]').click();
  const drawer = page.getByRole("dialog");
  await drawer.getByRole("button", { name: "Cancel" }).click();
  await toast(page).getByText("The print was not found.").waitFor();
  assert.equal(await toast(page).getAttribute("data-tone"), "bad");
  assert.equal(await drawer.isVisible(), true);
  await context.close();
});

test("clearing finished jobs shows the core's list", async () => {
  const { page, context, base } = await open("Queue");
  const now = Date.now();
  await push(host, {
    ...base,
    jobs: [job("old-fail", { state: "failed", finishedAtMs: now }), job("old-done", { state: "completed", finishedAtMs: now })],
  });
  await page.locator('[data-job="old-fail"]').waitFor();
  await page.getByRole("button", { name: "Clear finished" }).click();
  await page.getByText("Nothing here needs you.").waitFor();
  await context.close();
});

test("notes above the list follow automatic printing and sharing", async () => {
  const { page, context, base } = await open("Queue");
  const cases = [
    [{ autoPrint: false, overflow: true, roles: [] }, ["autoPrintOff"]],
    [{ autoPrint: true, overflow: false, roles: [] }, []],
    [{ autoPrint: false, overflow: false, roles: [binding("second")] }, ["autoPrintOff", "overflowOff"]],
  ];
  for (const [over, notes] of cases) {
    await push(host, { ...base, jobs: [job("marker", { createdAtMs: Date.now() + notes.length })], ...over });
    await page.waitForFunction(
      (n) => document.querySelectorAll("[data-note]").length === n,
      notes.length,
    );
    const shown = await page.locator("[data-note]").evaluateAll((els) => els.map((e) => e.dataset.note));
    assert.deepEqual(shown, notes);
  }
  await context.close();
});

test("switching the language rewords the screens at once", async () => {
  const { page, context, base } = await open("Queue");
  await push(host, { ...base, jobs: busyQueue() });
  await page.getByRole("heading", { name: /^Print queue/ }).waitFor();
  await page.getByRole("button", { name: "Switch language to Indonesian" }).click();
  await page.getByRole("heading", { name: /^Antrian cetak/ }).waitFor();
  assert.equal(await rowPill(page, "unknown").innerText(), "Tidak diketahui setelah terkirim");
  await page.locator('[data-job="wait-1"]').getByText("Menunggu giliran printer.").waitFor();
  await page.getByRole("tab", { name: /^Setup/ }).click();
  await page.getByText("Cetak otomatis", { exact: true }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "id");
  await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
  await page.getByText("Automatic printing", { exact: true }).waitFor();
  await context.close();
});

test("the print line draws the lanes, the estimate and a count that rises", async () => {
  const { page, context, base } = await open(null);
  const today = (main) => ({ ...base.today, completed: main + 3, mainCompleted: main, secondCompleted: 3 });
  const lanes = [{ role: "main", sheetMs: 40_000, samples: 3 }, { role: "second", sheetMs: 44_000, samples: 3 }];
  const jobs = busyQueue();
  const state = { ...base, jobs, roles: [binding("main")], lanes, today: today(80), overflow: true, overflowBlocked: null };
  await push(host, state);
  await page.getByRole("tab", { name: "Queue (4)" }).click();
  const main = page.locator('[data-lane="main"]');
  const second = page.locator('[data-lane="second"]');
  await main.locator("[data-count]").getByText("80").waitFor();
  // main prints the spooled job; second has no binding but still sends the rendering reprint
  assert.equal(await main.getAttribute("data-state"), "printing");
  assert.equal(await main.getAttribute("aria-label"), "Main printer: Printing");
  assert.equal(await second.getAttribute("data-state"), "sending");
  await second.getByText("—").waitFor();
  await page.locator("[data-waiting]").getByText("2 waiting").waitFor();
  // three sheets wait, shared by both working lanes at the mean pace of 42 s: 63 s → 2 min
  await page.locator("[data-eta]").getByText("Queue clear in ± 2 min").waitFor();
  // the first count the screen sees only sets its memory
  assert.equal(await main.locator(".kv-pop").count(), 0);

  await push(host, { ...state, today: today(82) });
  await main.locator(".kv-pop").getByText("+2").waitFor();
  await push(host, { ...state, today: today(82), autoPrint: false });
  await page.locator("[data-mode]").getByText("Saving only").waitFor();
  await page.locator("[data-eta]").waitFor({ state: "detached" });
  await context.close();
});

test("leaving the Queue in the moment a lane's job changes or goes away throws nothing", async () => {
  const { page, context, base } = await open("Queue");
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const printing = { ...base, roles: [binding("main"), binding("second")], jobs: busyQueue() };
  const without = (jobs) => jobs.filter((j) => j.id !== "lane-main");
  const gone = { ...printing, jobs: without(printing.jobs) };
  const next = { ...printing, jobs: [job("lane-next", { state: "spoolerAccepted" }), ...without(printing.jobs)] };
  const laneJob = (id) => pushUntil(host, page, printing, (want) => document.querySelector('[data-lane="main"]')?.dataset.laneJob === want, id);
  // The next snapshot reaches the screen and the operator leaves it in the
  // same turn, so both changes are drawn together.
  const leaveOnNextSnapshot = () =>
    page.evaluate(async () => {
      let fired = false;
      const unlisten = await window.__KESTROVA__.listen("snapshot", () => {
        if (fired) return;
        fired = true;
        unlisten();
        [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim().startsWith("Setup"))?.click();
      });
    });
  const backToQueue = async () => {
    await page.getByRole("tab", { name: /^Setup/, selected: true }).waitFor();
    await page.waitForTimeout(300);
    await page.getByRole("tab", { name: /^Queue/ }).click();
  };
  for (let round = 0; round < 3; round += 1) {
    // the lane's job goes away
    await laneJob("lane-main");
    await leaveOnNextSnapshot();
    await push(host, gone);
    await backToQueue();
    // the lane takes another job
    await laneJob("lane-main");
    await leaveOnNextSnapshot();
    await push(host, next);
    await backToQueue();
    // another job slides in, and goes away while it is still sliding
    await laneJob("lane-main");
    await push(host, next);
    await leaveOnNextSnapshot();
    await push(host, gone);
    await backToQueue();
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test("with reduced motion the count's pop fades in and out without moving", async () => {
  const { page, context, base } = await open(null);
  await page.emulateMedia({ reducedMotion: "reduce" });
  const today = (main) => ({ ...base.today, completed: main, mainCompleted: main, secondCompleted: 0 });
  const state = { ...base, jobs: [], roles: [binding("main")], today: today(80) };
  await push(host, state);
  await page.getByRole("tab", { name: /^Queue/ }).click();
  const main = page.locator('[data-lane="main"]');
  await main.locator("[data-count]").getByText("80").waitFor();
  await push(host, { ...state, today: today(81) });
  const pop = main.locator(".kv-pop");
  await pop.getByText("+1").waitFor();
  // The pop's one animation, read at points of its run: shown in the middle, gone at the end.
  const seen = await pop.evaluate((el) => {
    const [run] = el.getAnimations();
    if (!run) return null;
    run.pause();
    const at = (ms) => {
      run.currentTime = ms;
      return getComputedStyle(el).opacity;
    };
    const moves = run.effect.getKeyframes().some((k) => "transform" in k);
    return { opacity: [at(0), at(700), at(1400)], moves };
  });
  assert.deepEqual(seen, { opacity: ["0", "1", "0"], moves: false });
  await context.close();
});

for (const dark of [false, true]) {
  const theme = dark ? "dark" : "light";
  test(`screenshots of both screens, ${theme}`, async () => {
    const { page, context, base, problems } = await open(null, { dark });
    const WIFI = { ip: "192.168.8.20", kind: "wifi", adapter: "en0" };
    const WIRED = { ip: "10.10.0.7", kind: "ethernet", adapter: "en7" };
    await push(host, {
      ...base,
      server: { ...base.server, serving: true, port: 47115, addresses: [WIFI, WIRED], discovery: { ...base.server.discovery, mdns: "published", udp: "published" } },
      roles: [binding("main"), binding("second", { attention: { code: "paused", message: "Antrean dijeda dari Pengaturan Printer" } })],
      devices: [{ deviceId: "t1", name: "Booth Tablet 1", lastIp: WIFI.ip, link: "wifi", online: true, lastSeenMs: Date.now() }],
      jobs: busyQueue(),
      overflowPossible: true,
      overflowBlocked: null,
      today: { ...base.today, completed: 42, spooled: 1, unknown: 1, failed: 1, mainCompleted: 30, secondCompleted: 12 },
      lanes: [{ role: "main", sheetMs: 41_000, samples: 8 }, { role: "second", sheetMs: 47_000, samples: 5 }],
    });
    await page.getByText("192.168.8.20").waitFor();
    await page.screenshot({ path: `${SHOTS}/setup-${theme}.png` });
    await page.screenshot({ path: `${SHOTS}/setup-${theme}-full.png`, fullPage: true });
    await page.getByRole("tab", { name: /^Queue/ }).click();
    await page.locator('[data-job="unknown"]').waitFor();
    await page.waitForTimeout(400);
    await page.screenshot({ path: `${SHOTS}/queue-${theme}.png` });
    await page.screenshot({ path: `${SHOTS}/queue-${theme}-full.png`, fullPage: true });
    await page.locator('[data-job="unknown"]').click();
    await page.getByRole("dialog").waitFor();
    await page.waitForTimeout(400);
    await page.screenshot({ path: `${SHOTS}/queue-${theme}-drawer.png` });
    assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
    await context.close();
  });
}

// Last: a real job keeps changing the core's snapshot (it is retired 20 s
// after it ends), which would replace the snapshots the other tests push.
test("a photo from a tablet waits in the list and can be cancelled", {
  skip: serving ? false : "needs the tablet server",
}, async () => {
  const { page, context, base } = await open("Queue");
  const sent = await uploadFromTablet(page, base.server.port, { clientJobId: "e2e-cancel-1" });
  assert.ok(sent.status === 201 || sent.status === 200, JSON.stringify(sent));
  const row = page.locator(`[data-job="${sent.body.id}"]`);
  await row.waitFor();
  await row.click();
  await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
  await toast(page).getByText("Print cancelled.").waitFor();
  await page.keyboard.press("Escape");
  await rowPill(page, sent.body.id).getByText("Cancelled").waitFor();
  await context.close();
});

test("a lane that does not print shows its whole way out at the narrow width, with no hovering", async () => {
  // Indonesian, the console's first language, at the narrow window.
  const { page, context } = await openConsole(browser.browser, host, { width: 960, height: 640 });
  await page.getByRole("tab", { name: /^Setup/ }).waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "id") {
    await page.getByRole("button", { name: "Switch language to Indonesian" }).click();
  }
  await page.waitForFunction(() => document.documentElement.lang === "id");
  const base = await settledSnapshot(page);
  const stopped = {
    code: "jobStopped",
    message: "Satu cetakan berhenti di antrean CUPS printer ini (nomor 7); selama antrean dibagi, printer ini dihitung "
      + "sibuk: asisten mengirim cetakan baru ke printer lain sampai cetakan itu diulangi atau dibatalkan. Periksa "
      + "printernya, lalu ulangi atau batalkan cetakan itu di halaman CUPS http://localhost:631/jobs, atau dengan "
      + "perintah lp -i 7 -H restart atau cancel 7.",
  };
  const state = {
    ...base,
    overflow: true,
    overflowBlocked: null,
    roles: [binding("main", { attention: stopped }), binding("second", { health: { kind: "missing" } })],
    jobs: [
      job("held", { state: "spoolerAccepted", spoolerTicket: "7" }),
      job("behind", { state: "waitingPrinter", routeNote: "Kedua printer sedang memproses cetakan" }),
    ],
  };
  await push(host, state);
  await page.getByRole("tab", { name: /^Antrian/ }).click();
  const reason = (role) => page.locator(`[data-lane="${role}"] [data-reason]`);
  await pushUntil(host, page, state, () => document.querySelector('[data-lane="second"]')?.dataset.state === "blocked"
    && document.querySelector('[data-lane="main"]')?.dataset.state === "jobStopped");
  // Every line of each text is on the screen: nothing cut, nothing left to a tooltip.
  const shown = (el) => {
    const box = el.getBoundingClientRect();
    const lane = el.closest("[data-lane]").getBoundingClientRect();
    return {
      whole: el.scrollHeight <= el.clientHeight + 1 && el.scrollWidth <= el.clientWidth + 1,
      inLane: box.left >= lane.left && box.right <= lane.right && box.bottom <= lane.bottom,
      tooltip: el.hasAttribute("title"),
    };
  };
  const inFull = { whole: true, inLane: true, tooltip: false };
  // Its commands and the CUPS page, and why the printer counts as busy.
  assert.equal(await reason("main").innerText(), stopped.message);
  assert.deepEqual(await reason("main").evaluate(shown), inFull);
  // A printer gone from the computer says how to choose it again, on the lane and on Setup.
  assert.equal(await reason("second").innerText(), "Pilih lagi printernya dengan tombol “Pilih printer” di Setup.");
  assert.deepEqual(await reason("second").evaluate(shown), inFull);
  await page.screenshot({ path: `${SHOTS}/queue-lane-way-out-narrow.png`, fullPage: true });

  await page.getByRole("tab", { name: /^Setup/ }).click();
  const card = page.locator('[data-role="second"]');
  await card.locator("[data-note]").getByText("Pilih lagi printernya dengan tombol “Pilih printer” di Setup.").waitFor();
  await card.getByRole("button", { name: "Pilih printer", exact: true }).waitFor();
  assert.equal(await page.locator('[data-role="main"]').getByRole("button", { name: "Ubah setelan", exact: true }).count(), 1);
  await context.close();
});
