// The Reports screen against the real core: a photo from a tablet printed on
// the private print scheduler shows in today's tiles and in both views; the
// history pages; export writes where the scripted save dialog points, and
// import reads that file back; both dialogs are titled in the console's language.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startHost, launchBrowser, openConsole, startCupsd } from "./harness.mjs";
import { settledSnapshot, toast, uploadFromTablet, waitFor } from "./fixtures.mjs";

let cups, host, browser;
before(async () => {
  cups = await startCupsd();
  await cups.command("add Report_A pass Report Printer A");
  host = await startHost({ env: cups.env });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
  await cups?.stop();
});

const tile = (page, key) => page.locator(`[data-tile="${key}"] [data-count]`);
const pageLine = (page) => page.locator("[data-page-line]");
const queueDialog = (answer) => host.control("dialog", { method: "POST", body: JSON.stringify(answer) });
const dialogLog = async () => (await host.control("log")).filter((l) => l.startsWith("dialog:"));

async function openReports() {
  const opened = await openConsole(browser.browser, host);
  const { page } = opened;
  await page.getByRole("tab", { name: /^Setup/ }).waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
    await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
  }
  // Count the report loads the screen asks for.
  await page.evaluate(() => {
    const k = window.__KESTROVA__;
    const invoke = k.invoke.bind(k);
    window.__reportLoads = 0;
    k.invoke = (cmd, args) => {
      if (cmd === "get_print_reports") window.__reportLoads += 1;
      return invoke(cmd, args);
    };
  });
  await page.getByRole("tab", { name: /^Reports/ }).click();
  await page.locator("[data-updated]").filter({ hasText: /^Updated/ }).waitFor();
  return opened;
}

test("a sheet printed from a tablet shows in the tiles and in both views", async () => {
  const probe = await openConsole(browser.browser, host);
  const { page } = probe;
  await host.control("panel", { method: "POST", body: JSON.stringify({ queue: "Report_A", paperName: "w288h432" }) });
  await page.evaluate(() => window.__KESTROVA__.invoke("configure_role", { role: "main" }));
  const port = (await settledSnapshot(page)).server.port;
  const sent = await uploadFromTablet(page, port, { clientJobId: "report-1", copies: 2 });
  assert.equal(sent.status, 201, JSON.stringify(sent.body));
  for (let waited = 0; ; waited += 500) {
    const snap = await page.evaluate(() => window.__KESTROVA__.invoke("get_snapshot", {}));
    if (snap.today.completed === 2) break;
    if (waited > 60000) assert.fail(`the sheets did not complete: ${JSON.stringify(snap.jobs.map((j) => [j.state, j.error]))}`);
    await page.waitForTimeout(500);
  }
  await probe.context.close();

  const { page: screen, context } = await openReports();
  assert.equal(await tile(screen, "completed").innerText(), "2");
  assert.equal(await tile(screen, "failed").innerText(), "0");
  assert.match(await screen.locator("[data-session-line]").innerText(),
    /^This session, since \d\d:\d\d( [AP]M)?: 2 completed · 0 sheets pending$/);
  const running = screen.locator("tbody tr");
  assert.equal(await running.count(), 1);
  assert.equal(await running.locator("[data-status]").innerText(), "Running");
  assert.match(await running.innerText(), /still running/);
  assert.equal(await pageLine(screen).innerText(), "Page 1 / 1 · 1 record");
  assert.equal(await screen.getByRole("button", { name: "Next" }).isDisabled(), true);

  await screen.getByRole("button", { name: "By day" }).click();
  await screen.locator("[data-chart-line]").first().waitFor();
  assert.equal(await screen.locator("[data-chart-line]").count(), 1);
  assert.equal(await screen.locator("[data-chart-line] [data-total]").innerText(), "2");
  assert.equal(await screen.locator("tbody [data-status]").innerText(), "Daily");
  assert.equal(await screen.getByRole("button", { name: "By day" }).getAttribute("aria-pressed"), "true");

  // Back within 15 s: the first page of sessions comes from the cache.
  const loads = await screen.evaluate(() => window.__reportLoads);
  await screen.getByRole("button", { name: "By session" }).click();
  await screen.locator("tbody [data-status]").filter({ hasText: "Running" }).waitFor();
  assert.equal(await screen.evaluate(() => window.__reportLoads), loads);
  await context.close();
});

test("the history pages, exports to the chosen file and imports it back", async () => {
  // Another booth's history of 40 sessions, the newest first on the first page.
  const lines = ["version,kind,id,session_id,started_at_ms,ended_at_ms,last_seen_ms,status,day,copies,updated_at_ms"];
  for (let i = 0; i < 40; i += 1) {
    const start = 1_700_000_000_000 + i * 3_600_000;
    lines.push(`1,session,booth-b-${i},,${start},${start + 600_000},${start + 500_000},closed,2023-11-15,0,${start + 500_000}`);
  }
  lines.push(`1,print,booth-b-job,booth-b-39,0,,0,completed,2023-11-16,3,1700140000000`);
  const other = join(host.dir, "booth-b.csv");
  writeFileSync(other, lines.join("\n") + "\n");

  const { page, context } = await openReports();
  await queueDialog(other);
  await page.getByRole("button", { name: "Import CSV" }).click();
  await toast(page).getByText("Imported 41 records; skipped 0 duplicates.").waitFor();
  await pageLine(page).getByText(/· 41 records$/).waitFor();
  assert.equal(await pageLine(page).innerText(), "Page 1 / 3 · 41 records");
  await page.getByRole("button", { name: "Next" }).click();
  await pageLine(page).getByText("Page 2 / 3").waitFor();
  await page.getByRole("button", { name: "Next" }).click();
  await pageLine(page).getByText("Page 3 / 3").waitFor();
  await page.locator("tbody tr").first().waitFor();
  assert.equal(await page.locator("tbody tr").count(), 1);
  assert.equal(await page.getByRole("button", { name: "Next" }).isDisabled(), true);
  assert.match(await page.locator("tbody tr").innerText(), /Nov 1[45], 2023/);

  const out = join(host.dir, "export.csv");
  await queueDialog(out);
  await page.getByRole("button", { name: "Export CSV" }).click();
  const exported = toast(page).getByText(/^Exported \d+ report records\.$/);
  await exported.waitFor();
  const written = readFileSync(out, "utf8").split("\n");
  assert.equal(written[0], lines[0]);
  assert.equal(written.at(-1), "");
  const records = written.length - 2;
  assert.equal(await exported.innerText(), `Exported ${records} report records.`);
  // Every session (41 here) and then every entry (the other booth's, and this one's printed sheets).
  assert.equal(written.filter((l) => l.startsWith("1,session,")).length, 41);
  assert.ok(written.includes("1,print,booth-b-job,booth-b-39,0,,0,completed,2023-11-16,3,1700140000000"));
  const stamp = new Date();
  const day = `${stamp.getFullYear()}${String(stamp.getMonth() + 1).padStart(2, "0")}${String(stamp.getDate()).padStart(2, "0")}`;
  assert.deepEqual((await dialogLog()).slice(-2), ["dialog:open:", `dialog:save:Kestrova-laporan-${day}.csv`]);

  await queueDialog(out);
  await page.getByRole("button", { name: "Import CSV" }).click();
  await toast(page).getByText(`Imported 0 records; skipped ${records} duplicates.`).waitFor();

  // A cancelled dialog shows nothing; a refused file says why.
  const exportedToasts = async () =>
    (await toast(page).allInnerTexts()).filter((text) => text.startsWith("Exported")).length;
  // The earlier export's toast may still be up; a cancelled one must add none.
  const exportedBefore = await exportedToasts();
  const asked = (await dialogLog()).length;
  await page.getByRole("button", { name: "Export CSV" }).click();
  while ((await dialogLog()).length === asked) await page.waitForTimeout(100);
  assert.deepEqual((await dialogLog()).slice(-1), [`dialog:save:Kestrova-laporan-${day}.csv`]);
  await page.getByRole("button", { name: "Export CSV" }).and(page.locator(":enabled")).waitFor();
  assert.ok((await exportedToasts()) <= exportedBefore);
  writeFileSync(other, lines[0] + "\n");
  await queueDialog(other);
  await page.getByRole("button", { name: "Import CSV" }).click();
  const refused = toast(page).filter({ hasText: "The report CSV is empty." });
  await refused.waitFor();
  assert.equal(await refused.getAttribute("data-tone"), "bad");
  await context.close();
});

test("the report dialogs are titled in the console's language; the proposed name stays", async () => {
  const { page, context } = await openReports();
  const stamp = new Date();
  const day = `${stamp.getFullYear()}${String(stamp.getMonth() + 1).padStart(2, "0")}${String(stamp.getDate()).padStart(2, "0")}`;
  // Each dialog's line, then its title on the next one; nothing queued answers a cancel.
  const dialogLines = async () => (await host.control("log")).filter((l) => l.startsWith("dialog"));
  const asked = async (button) => {
    const before = (await dialogLines()).length;
    await page.getByRole("button", { name: button }).click();
    const lines = await waitFor(`the dialog of ${button} in the log`, async () => {
      const now = (await dialogLines()).slice(before);
      return now.length >= 2 && now;
    }, { timeout: 10000 });
    await page.getByRole("button", { name: button }).and(page.locator(":enabled")).waitFor();
    return lines;
  };
  assert.deepEqual(await asked("Export CSV"), [`dialog:save:Kestrova-laporan-${day}.csv`, "dialog-title:Export print reports"]);
  assert.deepEqual(await asked("Import CSV"), ["dialog:open:", "dialog-title:Import Kestrova reports"]);
  await page.getByRole("button", { name: "Switch language to Indonesian" }).click();
  assert.deepEqual(await asked("Ekspor CSV"), [`dialog:save:Kestrova-laporan-${day}.csv`, "dialog-title:Ekspor laporan cetak"]);
  assert.deepEqual(await asked("Impor CSV"), ["dialog:open:", "dialog-title:Impor laporan Kestrova"]);
  await context.close();
});
