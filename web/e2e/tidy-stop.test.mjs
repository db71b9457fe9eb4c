// A long photo tidy against the real core: the commands clicked meanwhile
// say on the console that they wait for it, and a stop (SIGTERM) during the
// tidy still carries them out before the process ends, without waiting for
// the tidy to end (the new start finds photos still to tidy).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";
import { job, realSnapshot, waitFor } from "./fixtures.mjs";

const PHOTOS = 20000;
const browser = await launchBrowser();
after(() => browser.close());

async function openInEnglish(host) {
  const opened = await openConsole(browser.browser, host);
  const { page } = opened;
  await page.getByRole("tab", { name: /^Setup/ }).waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
    await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
  }
  return opened;
}

test("a stop during a tidy runs the clicks that waited for it, and a new start finds them", async () => {
  const home = mkdtempSync(join(tmpdir(), "kestrova-e2e-tidy-stop-"));
  try {
    await (await startHost({ home })).stop();
    const data = join(home, ".local/share/app.kestrova.assistant");
    const old = join(data, "files/old");
    mkdirSync(old, { recursive: true });
    for (let i = 0; i < PHOTOS; i += 1) writeFileSync(join(old, `p${i}.jpg`), "old photo bytes");
    // A print still waiting for a printer, its photo already in its folder.
    const waitingFile = join(home, "Kestrova/Wedding/waiting.jpg");
    mkdirSync(join(waitingFile, ".."), { recursive: true });
    writeFileSync(waitingFile, "waiting photo bytes");
    const q = (text) => `'${String(text).replaceAll("'", "''")}'`;
    // Finished prints long cleared from the queue view, their photos where an
    // older version kept them.
    const done = job("old", { state: "completed", timeline: undefined });
    const waiting = job("waiting-1", { state: "queued", timeline: undefined });
    execFileSync("sqlite3", [
      join(data, "assistant.sqlite3"),
      `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${PHOTOS - 1})
       INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms,queue_hidden)
       SELECT 'old-' || i, 'tab', 'tablet-old-' || i,
              json_set(${q(JSON.stringify(done))}, '$.id', 'old-' || i, '$.clientJobId', 'tablet-old-' || i),
              ${q(old)} || '/p' || i || '.jpg', 1, 1 FROM n;
       INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms)
       VALUES('waiting-1','tab','tablet-waiting-1',${q(JSON.stringify(waiting))},${q(waitingFile)},2);`,
    ]);

    const host = await startHost({ home });
    try {
      const { page, context } = await openInEnglish(host);
      await page.getByRole("tab", { name: /^Gallery/ }).click();
      await page.locator('[data-banner="tidy"]').getByRole("button", { name: "Tidy up now" }).click();
      await page.getByRole("button", { name: "Tidying…" }).waitFor();

      // Auto print off: the switch waits and says why.
      await page.getByRole("tab", { name: /^Setup/ }).click();
      const autoPrint = page.locator('[data-switch="autoPrint"]');
      await autoPrint.getByRole("switch").click();
      await autoPrint.locator('[data-wait="tidy"]').getByText("Waiting for the photo tidy to finish…").waitFor();
      assert.equal(await autoPrint.getByRole("switch").isDisabled(), true);

      // Cancel the waiting print: its button waits and says why.
      await page.getByRole("tab", { name: /^Queue/ }).click();
      await page.locator('[data-glide="waiting-1"] button').first().click();
      const drawer = page.getByRole("dialog");
      await drawer.getByRole("button", { name: "Cancel" }).click();
      await drawer.locator('[data-wait="tidy"]').getByText("Waiting for the photo tidy to finish…").waitFor();
      assert.equal(await drawer.getByRole("button", { name: "Cancel" }).isDisabled(), true);
      assert.equal(await autoPrint.count(), 0, "the Setup screen is gone; the switch's command still waits");
      assert.ok((await realSnapshot(page)).autoPrint, "the tidy still runs: nothing was applied yet");

      // Stopped once the tidy is under way: some old photos have left their folder.
      await waitFor("the tidy to move a photo", () => readdirSync(old).length < PHOTOS);
      await host.stop();
      await context.close();
    } finally {
      await host.stop();
    }

    const next = await startHost({ home });
    try {
      const { page, context } = await openInEnglish(next);
      const snap = await realSnapshot(page);
      assert.equal(snap.autoPrint, false);
      assert.equal(snap.jobs.find((j) => j.id === "waiting-1")?.state, "canceled");
      // The stop cut the tidy short rather than waiting for it (how long it
      // took is the machine's: a busy one stretches any bound).
      assert.ok(snap.untidyPhotos > 0 && snap.untidyPhotos < PHOTOS, `${snap.untidyPhotos} photos left to tidy`);
      await context.close();
    } finally {
      await next.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
