// The console in English words in English what the core reports in
// Indonesian beside a code or in fields: a print system that does not answer
// (printer card, print line, Queue rows, the dock), the sharing line's paper
// reason, the photos without an event, the header's counts, a job placed on
// the second printer, a stored job error, the tablets panel, and what became
// of a calibration sheet, why a job waits, the known route notes, and a
// printer's fixed attention and health texts, the app's warnings, stopped
// jobs and a split sheet's note. Against the real core and a private print
// scheduler, which the last test stops.
import { test, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startHost, startCupsd, launchBrowser, openConsole } from "./harness.mjs";
import { GEOMETRY, binding, clickRow, invoke, job, pushUntil, realSnapshot, release, servingSnapshot, settledSnapshot, toast, uploadFromTablet, waitFor } from "./fixtures.mjs";

const cups = await startCupsd();
await cups.command("add Photo_A pass Photo Printer A");
const host = await startHost({ env: cups.env });
const browser = await launchBrowser();

after(async () => {
  await browser.close();
  await host.stop();
  await cups.stop();
});
// A test's pushed snapshot holds the core's own back only while that test runs.
afterEach(() => release(host));

// The core's words for a print system that does not answer, and the console's.
const SILENT_ID = "Sistem cetak (CUPS) tidak menjawab atau tidak berjalan.";
const SILENT_EN = "The print system (CUPS) is not answering or not running. Photos wait in the assistant and print as soon as CUPS answers again; check CUPS on this computer (systemctl status cups).";
const SILENT = { code: "spoolerSilent", message: `${SILENT_ID} Foto menunggu di asisten dan dicetak begitu CUPS menjawab lagi; periksa CUPS di komputer ini (systemctl status cups).` };

/** The console in English on the Setup tab, with main bound to the scheduler's queue. */
async function open() {
  const opened = await openConsole(browser.browser, host);
  const { page } = opened;
  await page.getByRole("tab", { name: /^Setup/ }).waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
    await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
  }
  if (!(await realSnapshot(page)).roles.some((b) => b.role === "main")) {
    await host.control("panel", { method: "POST", body: JSON.stringify({ queue: "Photo_A" }) });
    await invoke(page, "configure_role", { role: "main" });
  }
  return opened;
}

/**
 * Whether each element of `at` (a selector) reads its text, the page shows
 * each of `want` and none of `never`: checked in one pass.
 */
const shows = ({ at = {}, want = [], never = [] }) => {
  const text = document.body.innerText;
  return Object.entries(at).every(([selector, read]) => document.querySelector(selector)?.innerText.trim() === read)
    && want.every((w) => text.includes(w)) && never.every((n) => !text.includes(n));
};

test("the English console words a silent print system, the paper reason, the counts and the photos without an event in English", async (t) => {
  const { page, context, problems } = await open();
  const base = await servingSnapshot(page);
  if (!base.server.serving) return t.skip(`needs the tablet server (${base.warnings.join("; ") || "no warning"})`);
  const sent = await uploadFromTablet(page, base.server.port, { clientJobId: "e2e-english-0" });
  assert.ok(sent.status === 201 || sent.status === 200, JSON.stringify(sent));

  const snap = await settledSnapshot(page);
  const now = Date.now();
  const note = `Printer utama: ${SILENT.message}`;
  const paper = "Kertasnya berbeda — 101.6 x 152.4 mm di printer utama, 105.0 x 148.0 mm di printer kedua";
  const state = {
    ...snap,
    roles: [
      binding("main", { attention: SILENT }),
      binding("second", { attention: SILENT, geometry: { ...GEOMETRY, sheetWMm: 105, sheetHMm: 148 } }),
    ],
    devices: [{ deviceId: "tab-1", name: "Booth Kiri", lastIp: "192.168.1.20", link: "wifi", online: true, lastSeenMs: now }],
    overflow: true,
    overflowPossible: false,
    overflowBlocked: paper,
    overflowBlock: { code: "paperDiffers", mainSheetWMm: 101.6, mainSheetHMm: 152.4, secondSheetWMm: 105, secondSheetHMm: 148 },
    jobs: [
      job("held", { state: "waitingPrinter", role: null, createdAtMs: now - 60_000, routeNote: note, routeReason: { code: "spoolerSilent", role: "main" } }),
      job("ended", { state: "failed", createdAtMs: now - 120_000, finishedAtMs: now - 90_000, routeNote: note, routeReason: { code: "spoolerSilent", role: "main" } }),
    ],
  };
  const never = [SILENT_ID, "Kertasnya"];

  // Setup: the printer cards, the sharing line and the header chip.
  await pushUntil(host, page, state, shows, {
    at: {
      'article[data-role="main"] [data-note]': SILENT_EN,
      '[data-switch="overflow"] [data-line]': "Moving is off: The paper differs — 101.6 x 152.4 mm on the main printer, 105.0 x 148.0 mm on the second printer.",
      'button[aria-label="1 of 1 tablet active"]': "1 tablet",
    },
    want: ["CUPS not answering"],
    never,
  });

  // Queue: the lanes, the sharing chip, the held row and the ended row's route note.
  await page.getByRole("tab", { name: /^Queue/ }).click();
  await pushUntil(host, page, state, shows, {
    at: {
      '[data-lane="main"] [data-reason]': SILENT_EN,
      '[data-lane="second"] [data-reason]': SILENT_EN,
      '[data-job="held"] [data-held]': SILENT_EN,
      '[data-job="ended"] [data-route-note]': `Main printer: ${SILENT_EN}`,
    },
    want: ["The paper differs — 101.6 x 152.4 mm on the main printer, 105.0 x 148.0 mm on the second printer"],
    never,
  });

  // Gallery: the photos without an event, though their folder keeps its name.
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.getByRole("button", { name: "Open the photos in No event" }).click();
  await page.locator("[data-title]").getByText("No event", { exact: true }).waitFor();
  assert.equal(await page.getByText("Tanpa Event").count(), 0);
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

test("the English console words a job placed on the second printer, a stored job error and the tablets panel in English", async () => {
  const { page, context, problems } = await open();
  const snap = await settledSnapshot(page);
  const now = Date.now();
  const HANDOVER_ID = "Assistant berhenti saat menyerahkan file ke spooler; hasil fisik tidak diketahui";
  const state = {
    ...snap,
    devices: [1, 2, 3, 4].map((n) => ({ deviceId: `tab-${n}`, name: `Booth ${n}`, lastIp: `192.168.1.${20 + n}`, link: "wifi", online: true, lastSeenMs: now })),
    jobs: [
      job("busy", { state: "failed", role: "second", createdAtMs: now - 60_000, finishedAtMs: now - 50_000,
        routeNote: "Printer utama sibuk — dialihkan ke printer kedua", routeReason: { code: "mainBusy", role: "second" },
        error: "Printer kedua: printer hilang" }),
      job("turn", { state: "completed", role: "second", createdAtMs: now - 120_000, finishedAtMs: now - 100_000, printedGeometry: GEOMETRY,
        routeNote: "Antrean dibagi ke printer kedua", routeReason: { code: "sharedTurn", role: "second" } }),
      // The program stopped while it handed this one over: it was never known to reach a printer.
      job("lost", { state: "unknownAfterSend", createdAtMs: now - 180_000, finishedAtMs: now - 170_000, error: HANDOVER_ID }),
    ],
  };
  const never = ["dialihkan ke printer kedua", "dibagi ke printer kedua", HANDOVER_ID];

  // The Queue rows.
  await page.getByRole("tab", { name: /^Queue/ }).click();
  await pushUntil(host, page, state, shows, {
    at: {
      '[data-job="busy"] [data-route-note]': "Main printer busy — moved to the second printer",
      '[data-job="turn"] [data-route-note]': "Queue shared — the second printer's turn",
    },
    never,
  });

  // The drawer's Placement box and its error box, under what the state says.
  const drawer = page.getByRole("dialog");
  await page.locator('[data-job="busy"]').click();
  assert.equal(await drawer.locator("[data-route-note]").innerText(), "Main printer busy — moved to the second printer");
  assert.equal(await drawer.locator('[data-box="error"] p').first().innerText(), "It failed before it reached the printer.");
  assert.equal(await drawer.locator("[data-result]").innerText(), "Did not reach a printer.");
  await drawer.getByRole("button", { name: "Close" }).click();
  await drawer.waitFor({ state: "detached" });

  // An unknown outcome tells one story: it may or may not have printed.
  await page.locator('[data-job="lost"]').click();
  assert.equal(await drawer.locator('[data-box="error"]').innerText(),
    "The assistant stopped while handing this print to the print system; whether it came out is unknown.");
  assert.match(await drawer.locator('[data-box="unknown"]').innerText(), /may or may not have printed.*check the printer/s);
  assert.equal(await drawer.locator("[data-result]").innerText(), "Unknown — it may or may not have printed. Check the printer.");
  const told = await drawer.innerText();
  for (const wrong of [HANDOVER_ID, "Has not reached a printer yet", "had already reached the printer"]) assert.ok(!told.includes(wrong), wrong);
  await drawer.getByRole("button", { name: "Close" }).click();
  await drawer.waitFor({ state: "detached" });

  // The tablets panel's heading.
  await pushUntil(host, page, state, shows, { at: { 'button[aria-label="4 of 4 tablets active"]': "4 tablets" } });
  await page.getByRole("button", { name: "4 of 4 tablets active" }).click();
  await page.getByText("4 of 4 active", { exact: true }).waitFor();
  assert.equal(await page.getByText("Tablets", { exact: true }).count(), 1);
  assert.equal(await page.getByText("Tablet", { exact: true }).count(), 0);
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

// The core's notes of a job, each with the code the snapshot sets beside it,
// and the English the Queue row and the drawer show instead.
const NOTES = [
  ["awaiting-main", "Menunggu printer utama dipilih", { code: "awaitingRole", role: "main" }, "Waiting for a main printer to be chosen"],
  ["awaiting-second", "Menunggu Printer kedua dipilih", { code: "awaitingRole", role: "second" }, "Waiting for a second printer to be chosen"],
  ["main-busy", "Printer utama sedang memproses cetakan", { code: "roleBusy", role: "main" }, "The main printer is busy printing"],
  ["second-busy", "Printer kedua sedang memproses cetakan", { code: "roleBusy", role: "second" }, "The second printer is busy printing"],
  ["both-busy", "Kedua printer sedang memproses cetakan", { code: "bothBusy", role: "main" }, "Both printers are busy printing"],
  ["sharing-off", "Menunggu printer utama — pembagian antrean dimatikan", { code: "sharingOff", role: "main" }, "Waiting for the main printer — sharing the queue is off"],
  ["sharing-blocked", "Pilih dua printer yang berbeda untuk membagi antrean", { code: "sharingBlocked", role: "main" },
    "Waiting for the main printer. Moving is off: Choose two different printers to share the queue."],
  ["gone", "Printer kedua: printer tidak ditemukan di komputer ini — pilih lagi dengan tombol “Pilih printer” di Setup", { code: "printerGone", role: "second" },
    "Second printer: the printer is not on this computer — choose it again with the “Choose a printer” button in Setup"],
  ["refused", "Printer utama: setelan printer ditolak driver (Setelan printer belum pernah disimpan — buka setelan sekali) — buka Setelan printer sekali lagi",
    { code: "settingsRefused", role: "main" }, "Main printer: the driver refused the printer settings — open “Change settings” once more"],
  ["refusing", "Printer utama: Antrean printer ini menolak cetakan baru di komputer. Izinkan antreannya menerima cetakan lagi agar foto bisa dicetak, di halaman CUPS http://localhost:631/printers/Photo_A atau dengan perintah cupsaccept Photo_A.",
    { code: "refusingJobs", role: "main" },
    "Main printer: This printer's queue refuses new prints on the computer. Let the queue take prints again so the photos can print, on the CUPS page http://localhost:631/printers/Photo_A or with the command cupsaccept Photo_A."],
  ["reprint", "Cetak ulang dari galeri", null, "Reprinted from the gallery"],
  ["stored", "Cetak otomatis dimatikan — file disimpan, tidak dicetak", null, "Auto-print was off — the file was saved, not printed"],
  ["not-stored", "Cetakan belum dikirim karena antrean tidak dapat disimpan. Periksa ruang disk.", null, "Not sent yet: the queue could not be saved. Check the disk space."],
];

test("the English console words why a job waits, the known notes and a printer's fixed texts in English", async () => {
  const { page, context, problems } = await open();
  const snap = await settledSnapshot(page);
  const now = Date.now();
  const refusing = { code: "attention", message: NOTES.find(([id]) => id === "refusing")[1].slice("Printer utama: ".length) };
  const state = {
    ...snap,
    roles: [
      binding("main", { deviceName: "Photo_A", attention: refusing }),
      binding("second", { deviceName: "Photo_A", health: { kind: "offline", detail: "Antrian dijeda di CUPS" } }),
    ],
    overflow: true,
    overflowPossible: false,
    overflowBlocked: "Pilih dua printer yang berbeda untuk membagi antrean",
    overflowBlock: { code: "samePrinter", mainSheetWMm: 101.6, mainSheetHMm: 152.4, secondSheetWMm: 101.6, secondSheetHMm: 152.4 },
    // Ended jobs show their note in the Queue row; each ended with the note it waited with.
    jobs: NOTES.map(([id, note, reason], i) => job(id, {
      state: "canceled", createdAtMs: now - 60_000 * (i + 1), finishedAtMs: now - 60_000 * i - 30_000, routeNote: note, routeReason: reason,
    })),
  };
  const never = NOTES.map(([, note]) => note);

  // Setup: the main card's refusing queue and the second one's paused queue.
  await pushUntil(host, page, state, shows, {
    at: {
      'article[data-role="main"] [data-note]': NOTES.find(([id]) => id === "refusing")[3].slice("Main printer: ".length),
      'article[data-role="second"] [data-note]': "Queue paused in CUPS",
    },
    never: [refusing.message, "Antrian dijeda di CUPS"],
  });

  // Queue: every row in English.
  await page.getByRole("tab", { name: /^Queue/ }).click();
  await pushUntil(host, page, state, shows, {
    at: Object.fromEntries(NOTES.map(([id, , , en]) => [`[data-job="${id}"] [data-route-note]`, en])),
    never,
  });

  // The drawer of a job that waits says why, in English.
  const waiting = { ...state, jobs: [job("waits", { state: "waitingPrinter", role: null, createdAtMs: now, routeNote: NOTES[4][1], routeReason: NOTES[4][2] })] };
  await pushUntil(host, page, waiting, shows, { at: { '[data-job="waits"] [data-held]': NOTES.find(([id]) => id === "refusing")[3].slice("Main printer: ".length) } });
  const drawer = await clickRow(host, page, waiting, "waits");
  assert.equal(await drawer.locator("[data-route-note]").innerText(), NOTES[4][3]);
  assert.ok(!(await drawer.innerText()).includes(NOTES[4][1]));
  await drawer.getByRole("button", { name: "Close" }).click();
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

test("the English console words the app's warnings, stopped jobs and a split sheet's note in English", async () => {
  const { page, context, problems } = await open();
  const snap = await settledSnapshot(page);
  const now = Date.now();
  const warnings = [
    ["Server lokal: Port 47115 belum tersedia. Tutup Assistant lain jika sedang terbuka. Address already in use (os error 98)",
      "Local server: port 47115 is not free yet. Close any other Assistant that is open. Address already in use (os error 98)"],
    ["Penyimpanan antrean: database is locked", "Queue storage: database is locked"],
    ["Penyimpanan hasil Printer utama: Hasil cetak belum bisa disimpan. Periksa ruang dan akses penyimpanan; periksa keluaran printer sebelum mencetak ulang.",
      "Main printer's results: a print's result could not be saved yet. Check the storage's space and access; check the printer's output before printing again."],
    ["Penyimpanan pengiriman Printer kedua: Cetakan belum dikirim. Periksa ruang dan akses penyimpanan agar antrean dapat dilanjutkan.",
      "Second printer's hand-overs: a print was not sent yet. Check the storage's space and access so the queue can go on."],
  ];
  const stoppedId = "Satu cetakan berhenti di antrean CUPS printer ini (nomor 7)";
  const stopped = { code: "jobStopped", message: `${stoppedId}; cetakan baru tetap dikirim ke antrean ini.`, stopped: { route: "here", jobs: [7], holding: [] } };
  const copyId = "Salinan 2 dari 2 · Printer kedua · Printer utama sibuk — dialihkan ke printer kedua";
  const state = {
    ...snap,
    warnings: warnings.map(([id]) => id),
    roles: [binding("main", { deviceName: "Photo_A", attention: stopped })],
    jobs: [job("copy", { state: "completed", role: "second", copies: 1, copyIndex: 2, copyTotal: 2, copyGroupId: "g",
      createdAtMs: now - 60_000, finishedAtMs: now - 50_000, printedGeometry: GEOMETRY, routeNote: copyId })],
  };
  const never = [...warnings.map(([id]) => id.slice(0, 20)), stoppedId, copyId];

  await pushUntil(host, page, state, shows, {
    at: { 'article[data-role="main"] [data-note]': "A print stopped in this printer's CUPS queue (number 7); new prints still go to this queue, and CUPS prints them past the stopped one. Check the printer, then restart or cancel that print on the CUPS page http://localhost:631/jobs, or with the command lp -i 7 -H restart or cancel 7." },
    want: warnings.map(([, en]) => en),
    never,
  });

  await page.getByRole("tab", { name: /^Queue/ }).click();
  await pushUntil(host, page, state, shows, {
    at: { '[data-job="copy"] [data-route-note]': "Copy 2 of 2 · Second printer · Main printer busy — moved to the second printer" },
    never,
  });
  const drawer = await clickRow(host, page, state, "copy");
  assert.equal(await drawer.locator("[data-route-note]").innerText(), "Copy 2 of 2 · Second printer · Main printer busy — moved to the second printer");
  await drawer.getByRole("button", { name: "Close" }).click();
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

test("the dock says why a waiting photo waits, and a calibration sheet says where it went or why not", async () => {
  const { page, context } = await open();
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.locator("[data-dock]").waitFor({ state: "attached" });

  // A photo that arrives while the print system does not answer.
  const snap = await settledSnapshot(page);
  const fresh = job("dock-held", { state: "waitingPrinter", role: null, createdAtMs: Date.now() });
  await pushUntil(host, page, { ...snap, roles: [binding("main", { attention: SILENT })], jobs: [fresh, ...snap.jobs] },
    (want) => document.querySelector('[data-card="dock-held"] [data-held]')?.innerText === want, SILENT_EN);
  assert.equal(await page.locator('[data-card="dock-held"]').getByText(SILENT_ID).count(), 0);
  await context.close();
  // What follows is the core's own: its pushes reach the page again.
  await release(host);

  // On the scheduler's queue: sent, with the queue and the spooler's ticket.
  const setup = await open();
  const main = setup.page.locator('article[data-role="main"]');
  await main.getByRole("button", { name: "Print a calibration sheet" }).click();
  await toast(setup.page).getByText(/^Calibration sheet sent to Photo_A \(spooler ticket \d+\)\.$/).waitFor({ timeout: 30000 });

  // The print system stops answering: the sheet is not sent, and the card says why, in English.
  await cups.stop();
  await main.getByRole("button", { name: "Print a calibration sheet" }).click();
  await toast(setup.page)
    .getByText("The calibration sheet was not sent: CUPS is not answering. Check CUPS on this computer (systemctl status cups), then try again.")
    .waitFor({ timeout: 60000 });
  await waitFor("the card to read CUPS not answering", async () =>
    (await main.locator("[data-note]").count()) > 0 && (await main.locator("[data-note]").innerText()) === SILENT_EN, { timeout: 60000 });
  assert.equal(await setup.page.getByText(SILENT_ID).count(), 0);
  await setup.context.close();
});
