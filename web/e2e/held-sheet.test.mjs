// A sheet CUPS holds, against the real core and two queues of the private
// print scheduler: its printer's lane card says held with the CUPS number,
// opens the sheet's drawer, where the way out stands, and the Queue lists
// it; a photo that waits behind two printers that print nothing says why
// (both queues paused, then a held sheet on each), in both languages, and
// prints once the held sheets are let go. A hold nobody asked for (CUPS back
// from an abrupt stop) is pushed as the core writes it. Screenshots of the
// print line go to KESTROVA_SHOTS when set (else web/test-results).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { startHost, startCupsd, launchBrowser, openConsole } from "./harness.mjs";
import { invoke, job, pushUntil, realSnapshot, release, servingSnapshot, uploadFromTablet, waitFor } from "./fixtures.mjs";

const SHOTS = process.env.KESTROVA_SHOTS ?? resolve(import.meta.dirname, "../test-results");
mkdirSync(SHOTS, { recursive: true });

const cups = await startCupsd();
await cups.command("add Held_A pass Held Printer A");
await cups.command("add Held_B pass Held Printer B");
const host = await startHost({ env: cups.env });
const browser = await launchBrowser();

after(async () => {
  await browser.close();
  await host.stop();
  await cups.stop();
});

/** Runs a CUPS client tool against the private scheduler. */
const tool = (name, ...args) => execFileSync(name, args, { env: { ...process.env, ...cups.env } }).toString();

async function open() {
  const opened = await openConsole(browser.browser, host);
  await opened.page.getByRole("tab", { name: /^Setup/ }).waitFor();
  return opened;
}

/** Sets the console's language with its own switch. */
async function speak(page, lang) {
  if ((await page.evaluate(() => document.documentElement.lang)) === lang) return;
  await page.getByRole("button", { name: lang === "en" ? "Ganti bahasa ke English" : "Switch language to Indonesian" }).click();
  await page.waitForFunction((want) => document.documentElement.lang === want, lang);
}

const lane = (page, role) => page.locator(`[data-lane="${role}"]`);
const line = (page) => page.locator("section[aria-label]").filter({ has: page.locator("[data-lane]") });

/** Opens a drawer with `open`, answers what `read` finds in it, and closes it again. */
async function inDrawer(page, open, read) {
  const drawer = page.getByRole("dialog");
  await open();
  await drawer.waitFor();
  const found = await read(drawer);
  await drawer.getByRole("button", { name: /^(Tutup|Close)$/ }).click();
  await drawer.waitFor({ state: "detached" });
  return found;
}

const byClient = (snap, clientJobId) => snap.jobs.find((j) => j.clientJobId === clientJobId);

test("a held sheet reads held on its lane, opens its drawer with the way out, and the photo behind it says why it waits", { timeout: 150_000 }, async (t) => {
  const { page, context, problems } = await open();
  await speak(page, "id");
  const base = await servingSnapshot(page);
  if (!base.server.serving) return t.skip(`needs the tablet server (${base.warnings.join("; ") || "no warning"})`);
  for (const [role, queue] of [["main", "Held_A"], ["second", "Held_B"]]) {
    await host.control("panel", { method: "POST", body: JSON.stringify({ queue }) });
    await invoke(page, "configure_role", { role });
  }
  await waitFor("both printers bound, the queue shared", async () => {
    const snap = await realSnapshot(page);
    return snap.roles.length === 2 && snap.overflow && snap.overflowBlocked === null;
  });

  // Both queues paused: a sheet goes into each, and the third photo waits.
  await cups.command("pause Held_A");
  await cups.command("pause Held_B");
  await waitFor("both queues seen paused", async () =>
    (await realSnapshot(page)).roles.every((b) => b.attention?.code === "paused"));
  const upload = async (clientJobId, state) => {
    const r = await uploadFromTablet(page, base.server.port, { clientJobId });
    assert.ok(r.status === 201 || r.status === 200, JSON.stringify(r));
    return waitFor(`${clientJobId} ${state}`, async () => {
      const j = byClient(await realSnapshot(page), clientJobId);
      return j?.state === state ? j : null;
    });
  };
  const first = await upload("e2e-held-1", "spoolerAccepted");
  const second = await upload("e2e-held-2", "spoolerAccepted");
  assert.deepEqual([first.role, second.role], ["main", "second"]);
  await upload("e2e-held-3", "waitingPrinter");
  const note = (want) => waitFor(`the waiting photo's note "${want}"`, async () =>
    byClient(await realSnapshot(page), "e2e-held-3")?.routeNote === want);
  await note("Antrean kedua printer dijeda di CUPS");
  const waitingId = byClient(await realSnapshot(page), "e2e-held-3").id;

  await page.getByRole("tab", { name: /^Antrian/ }).click();
  const routeNote = () => inDrawer(page, () => page.locator(`[data-job="${waitingId}"]`).click(),
    (drawer) => drawer.locator("[data-route-note]").innerText());
  assert.equal(await routeNote(), "Antrean kedua printer dijeda di CUPS");

  // Each sheet held in CUPS, then both queues going again: the sheets stay held.
  const numbers = [first, second].map((j) => j.spoolerTicket);
  for (const n of numbers) tool("lp", "-i", n, "-H", "hold");
  await cups.command("resume Held_A");
  await cups.command("resume Held_B");
  await note("Cetakan di kedua printer ditahan di antrean CUPS");
  const held = await waitFor("both sheets told held", async () => {
    const snap = await realSnapshot(page);
    const both = [byClient(snap, "e2e-held-1"), byClient(snap, "e2e-held-2")];
    return both.every((j) => j.state === "spoolerAccepted" && j.error?.startsWith("CUPS menahan cetakan ini")) ? both : null;
  });
  assert.equal(held[0].error, `CUPS menahan cetakan ini di antrean printer (nomor ${numbers[0]}); cetakan keluar setelah dilepas di halaman CUPS http://localhost:631/jobs atau dengan perintah lp -i ${numbers[0]} -H resume, atau batalkan dengan cancel ${numbers[0]}.`);

  // Indonesian: each lane says held, with its number, not "Mencetak".
  for (const [role, n] of [["main", numbers[0]], ["second", numbers[1]]]) {
    await waitFor(`the ${role} lane held`, async () => (await lane(page, role).getAttribute("data-state")) === "held");
    assert.match(await lane(page, role).getAttribute("aria-label"), /: Ditahan CUPS$/);
    assert.equal(await lane(page, role).locator(`[data-held-sheet="${n}"]`).innerText(),
      `Cetakan nomor ${n} ditahan di antrean CUPS. Buka cetakan ini untuk cara melepas atau membatalkannya.`);
    assert.ok(!(await lane(page, role).innerText()).includes("Mencetak"));
  }
  await line(page).screenshot({ path: `${SHOTS}/held-lanes-id.png` });
  // The card opens the sheet's drawer: the way out, whole.
  assert.equal(await inDrawer(page, () => lane(page, "main").click(), (d) => d.locator('[data-box="held"]').innerText()), held[0].error);
  // The Queue lists both held sheets first, where somebody has to look.
  const rows = await page.locator("[data-job]").evaluateAll((els) => els.map((e) => e.dataset.job));
  assert.deepEqual(rows.slice(0, 2).sort(), [held[0].id, held[1].id].sort());
  await page.locator(`[data-job="${held[1].id}"] [data-held-sheet="${numbers[1]}"]`).waitFor();
  // A held sheet does not move on: its stepper shows no motion.
  assert.equal(await page.locator(`[data-job="${held[1].id}"] [data-stage="moving"]`).count(), 0);
  // The photo behind them says why it waits, in its row and in its drawer.
  const rowNote = page.locator(`[data-job="${waitingId}"] [data-route-note]`);
  assert.equal(await rowNote.innerText(), "Cetakan di kedua printer ditahan di antrean CUPS");
  await page.screenshot({ path: `${SHOTS}/held-queue-id.png`, fullPage: true });
  assert.equal(await routeNote(), "Cetakan di kedua printer ditahan di antrean CUPS");

  // English: the same, in the console's words.
  await speak(page, "en");
  for (const [role, n] of [["main", numbers[0]], ["second", numbers[1]]]) {
    assert.match(await lane(page, role).getAttribute("aria-label"), /: Held by CUPS$/);
    assert.equal(await lane(page, role).locator(`[data-held-sheet="${n}"]`).innerText(),
      `Print number ${n} is held in the CUPS queue. Open this print for how to release or cancel it.`);
    assert.ok(!(await lane(page, role).innerText()).includes("Printing"));
  }
  await line(page).screenshot({ path: `${SHOTS}/held-lanes-en.png` });
  const n2 = numbers[1];
  const shot = async (d) => {
    await page.screenshot({ path: `${SHOTS}/held-drawer-en.png` });
    return d.locator('[data-box="held"]').innerText();
  };
  assert.equal(await inDrawer(page, () => lane(page, "second").click(), shot),
    `The print system is holding this print in the printer's queue (number ${n2}); it comes out once released on the CUPS page http://localhost:631/jobs or with the command lp -i ${n2} -H resume, or cancel it with cancel ${n2}.`);
  // The keyboard reaches the card as well.
  await lane(page, "main").focus();
  assert.equal(await inDrawer(page, () => page.keyboard.press("Enter"), (d) => d.locator('[data-box="held"]').count()), 1);
  assert.equal(await rowNote.innerText(), "A print is held in each printer's CUPS queue");
  assert.equal(await routeNote(), "A print is held in each printer's CUPS queue");

  // The way out works: released, each photo prints once, the third one too.
  for (const n of numbers) tool("lp", "-i", n, "-H", "resume");
  await waitFor("every photo printed", async () => {
    const snap = await realSnapshot(page);
    return ["e2e-held-1", "e2e-held-2", "e2e-held-3"].every((c) => byClient(snap, c)?.state === "completed");
  }, { timeout: 60000 });
  assert.equal(tool("lpstat", "-o").trim(), "", "a job is left in CUPS");
  await waitFor("both lanes ready", async () =>
    (await lane(page, "main").getAttribute("data-state")) === "idle" && (await lane(page, "second").getAttribute("data-state")) === "idle");
  assert.deepEqual(problems, []);
  await context.close();
});

test("a hold nobody asked for says on the lane and in the drawer that the sheet may already have printed", async () => {
  const { page, context, problems } = await open();
  const base = await realSnapshot(page);
  const error = "CUPS menahan cetakan ini di antrean printer (nomor 31) tanpa diminta, setelah CUPS berhenti mendadak; cetakan ini mungkin sudah keluar atau masih sedang dicetak. Tunggu sampai printer berhenti mencetak, lalu periksa: bila belum tercetak, lepas di halaman CUPS http://localhost:631/jobs atau dengan perintah lp -i 31 -H resume; bila sudah, batalkan dengan cancel 31.";
  const state = {
    ...base,
    jobs: [job("unasked", { state: "spoolerAccepted", role: "main", deviceName: "Held_A", spoolerTicket: "31", error })],
  };
  await speak(page, "id");
  await page.getByRole("tab", { name: /^Antrian/ }).click();
  const shows = (want) => document.querySelector('[data-lane="main"] [data-held-sheet="31"]')?.innerText === want;
  const drawer = page.getByRole("dialog");
  // The test's own snapshot holds the page until it is released.
  const openLane = async () => {
    await pushUntil(host, page, state, () => document.querySelector('[data-lane="main"]')?.dataset.laneJob === "unasked");
    await lane(page, "main").click();
    await drawer.locator('[data-box="held"]').waitFor();
    return drawer.locator('[data-box="held"]').innerText();
  };
  const close = async () => {
    await drawer.getByRole("button", { name: /^(Tutup|Close)$/ }).click();
    await drawer.waitFor({ state: "detached" });
  };

  await pushUntil(host, page, state, shows,
    "CUPS menahan cetakan nomor 31 tanpa diminta; cetakan ini mungkin sudah keluar atau masih sedang dicetak. Tunggu sampai printer berhenti, lalu buka cetakan ini untuk langkahnya.");
  await line(page).screenshot({ path: `${SHOTS}/held-unasked-lane-id.png` });
  assert.equal(await openLane(), error);
  await close();

  await speak(page, "en");
  await pushUntil(host, page, state, shows,
    "CUPS is holding print number 31 though nobody asked; it may already have come out or still be printing. Wait until the printer has stopped, then open this print for what to do.");
  await line(page).screenshot({ path: `${SHOTS}/held-unasked-lane-en.png` });
  assert.equal(await openLane(),
    "The print system is holding this print in the printer's queue (number 31) though nobody asked, after it stopped abruptly; this print may already have come out, or may still be printing. Wait until the printer has stopped printing, then check: if it has not printed, release it on the CUPS page http://localhost:631/jobs or with the command lp -i 31 -H resume; if it has, cancel it with cancel 31.");
  await close();
  await release(host);
  assert.deepEqual(problems, []);
  await context.close();
});
