// A stop (SIGTERM) while a tablet's burst of photos is being handed to two
// printers of the private print scheduler: the stop waits for the sheets the
// print system is taking, so after a new start no job reads as lost in the
// hand-over, every photo prints, and none prints twice.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, startCupsd, launchBrowser, openConsole } from "./harness.mjs";
import { invoke, realSnapshot, servingSnapshot, uploadFromTablet, waitFor } from "./fixtures.mjs";

const PHOTOS = 10;
const browser = await launchBrowser();
after(() => browser.close());

/** The ids of the jobs CUPS was given on a queue, finished or not. */
function cupsJobs(cups, queue) {
  const out = execFileSync("lpstat", ["-W", "all", "-o", queue], { env: { ...process.env, ...cups.env } }).toString();
  return out.split("\n").filter((l) => l.startsWith(`${queue}-`)).map((l) => l.split(/\s+/)[0]);
}

test("a stop during a burst of uploads to two printers loses no print and prints none twice", { timeout: 180_000 }, async (t) => {
  const cups = await startCupsd();
  after(() => cups.stop());
  await cups.command("add Burst_A pass Burst Printer A");
  await cups.command("add Burst_B pass Burst Printer B");
  const home = mkdtempSync(join(tmpdir(), "kestrova-e2e-stop-handover-"));
  after(() => rmSync(home, { recursive: true, force: true }));

  const first = await startHost({ home, env: cups.env });
  const { page, context } = await openConsole(browser.browser, first);
  const base = await servingSnapshot(page);
  if (!base.server.serving) {
    await first.stop();
    return t.skip("needs the tablet server");
  }
  for (const [role, queue] of [["main", "Burst_A"], ["second", "Burst_B"]]) {
    await first.control("panel", { method: "POST", body: JSON.stringify({ queue }) });
    await invoke(page, "configure_role", { role });
  }
  await waitFor("both printers bound", async () => (await realSnapshot(page)).roles.length === 2);

  // The burst; the stop comes as soon as the first sheet is on its way.
  const uploads = [];
  for (let i = 0; i < PHOTOS; i += 1)
    uploads.push(uploadFromTablet(page, base.server.port, { clientJobId: `burst-${i}` }).catch(() => null));
  await waitFor("a sheet on its way to a printer", async () =>
    (await realSnapshot(page)).jobs.some((j) => ["spooling", "spoolerAccepted", "completed"].includes(j.state)),
  { timeout: 20000 });
  await context.close();
  await first.stop();
  const answered = (await Promise.all(uploads)).filter((r) => r && (r.status === 201 || r.status === 200));
  assert.ok(answered.length > 0, "no upload was stored before the stop");
  assert.doesNotMatch(first.stderr(), /CUPS belum menjawab penyerahan cetakan saat ditutup/, "the stop gave up on a hand-over");

  // A new start: each stored photo prints, once.
  const second = await startHost({ home, env: cups.env });
  after(() => second.stop());
  const reopened = await openConsole(browser.browser, second);
  const jobs = await waitFor("every stored job to finish", async () => {
    const snap = await realSnapshot(reopened.page);
    const stored = snap.jobs.filter((j) => j.clientJobId.startsWith("burst-"));
    return stored.length >= answered.length && stored.every((j) => ["completed", "failed", "unknownAfterSend"].includes(j.state))
      ? stored
      : null;
  }, { timeout: 90000 });
  const lost = jobs.filter((j) => j.state !== "completed").map((j) => `${j.clientJobId}: ${j.state} ${j.error ?? ""}`);
  assert.deepEqual(lost, [], "a job did not print after a clean stop");
  const given = [...cupsJobs(cups, "Burst_A"), ...cupsJobs(cups, "Burst_B")];
  assert.equal(given.length, jobs.length, `CUPS was given ${given.join(", ")} for ${jobs.length} photos`);
  await reopened.context.close();
});
