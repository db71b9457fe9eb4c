// Clicks during a long photo tidy, against the real core: each command that
// waits for the tidy keeps only its own control busy, with its own words, so
// a click on another job or another photo is still sent and carried out.
// The tidy is ended by a stop (SIGTERM), which runs the commands clicked
// meanwhile in order; a new start then finds what they did.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, startCupsd, launchBrowser, openConsole } from "./harness.mjs";
import { invoke, job, realSnapshot } from "./fixtures.mjs";

// Enough photos for the tidy to outlast the clicks by far.
const PHOTOS = 20000;
const WAITING = "Waiting for the photo tidy to finish…";
const DATA = ".local/share/app.kestrova.assistant";

const browser = await launchBrowser();

after(() => browser.close());

/**
 * A fresh home folder: the photos to tidy, two prints waiting for a printer
 * and three photos of an event already filed.
 */
async function prepareHome() {
  const home = mkdtempSync(join(tmpdir(), "kestrova-e2e-tidy-wait-"));
  await (await startHost({ home })).stop();
  const old = join(home, DATA, "files/old");
  mkdirSync(old, { recursive: true });
  for (let i = 0; i < PHOTOS; i += 1) writeFileSync(join(old, `p${i}.jpg`), "old photo bytes");
  const filed = join(home, "Kestrova/Wedding");
  mkdirSync(filed, { recursive: true });
  const q = (text) => `'${String(text).replaceAll("'", "''")}'`;
  const row = (record, at) => {
    const file = join(filed, `${record.id}.jpg`);
    writeFileSync(file, `${record.id} photo bytes`);
    return `(${q(record.id)},'tab',${q(record.clientJobId)},${q(JSON.stringify(record))},${q(file)},${at})`;
  };
  const done = job("old", { state: "completed", eventId: "ev-archive", eventName: "Archive", timeline: undefined });
  const hour = 3_600_000;
  const rows = [
    ...["waiting-1", "waiting-2"].map((id, i) => row(job(id, { state: "queued", timeline: undefined }), 2 + i)),
    ...["photo-a", "photo-b", "photo-c"].map((id, i) =>
      row(job(id, { state: "completed", createdAtMs: Date.now() - (i + 2) * hour, timeline: undefined }), 5 + i)),
  ];
  execFileSync("sqlite3", [
    join(home, DATA, "assistant.sqlite3"),
    `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${PHOTOS - 1})
     INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms,queue_hidden)
     SELECT 'old-' || i, 'tab', 'tablet-old-' || i,
            json_set(${q(JSON.stringify(done))}, '$.id', 'old-' || i, '$.clientJobId', 'tablet-old-' || i),
            ${q(old)} || '/p' || i || '.jpg', 1, 1 FROM n;
     INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) VALUES ${rows.join(",")};`,
  ]);
  return home;
}

/**
 * A prepared home with a host on it, the console open in English
 * and the tidy started; `check(page, home)` runs what the test clicks while
 * the tidy goes on. The host is then stopped, started again, and `after(snap,
 * home)` reads what the new start finds.
 */
async function duringATidy({ check, after: afterRestart, env = {}, before = async () => {} }) {
  const home = await prepareHome();
  try {
    const host = await startHost({ home, env });
    try {
      const { page, context } = await openConsole(browser.browser, host);
      await page.getByRole("tab", { name: /^Setup/ }).waitFor();
      if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
        await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
      }
      await before(page, host);
      await page.getByRole("tab", { name: /^Gallery/ }).click();
      await page.locator('[data-banner="tidy"]').getByRole("button", { name: "Tidy up now" }).click();
      await page.getByRole("button", { name: "Tidying…" }).waitFor();
      await check(page, host);
      // Still the same tidy: what was clicked waited for it the whole time.
      assert.equal(await page.getByRole("tab", { name: /^Gallery/ }).getAttribute("aria-selected"), "true");
      assert.equal(await page.getByRole("button", { name: "Tidying…" }).isVisible(), true, "the tidy still runs");
      await context.close();
    } finally {
      await host.stop();
    }
    const next = await startHost({ home, env });
    try {
      const { page, context } = await openConsole(browser.browser, next);
      await afterRestart(await realSnapshot(page), home);
      await context.close();
    } finally {
      await next.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

test("two cancels during a tidy each wait with their own words, and both jobs end canceled", async () => {
  await duringATidy({
    check: async (page) => {
      await page.getByRole("tab", { name: /^Queue/ }).click();
      const drawer = page.getByRole("dialog");
      const cancelIn = async (id) => {
        await page.locator(`[data-glide="${id}"] button`).first().click();
        await drawer.getByRole("button", { name: "Cancel" }).click();
        await drawer.locator('[data-wait="tidy"]').getByText(WAITING).waitFor();
        assert.equal(await drawer.getByRole("button", { name: "Cancel" }).isDisabled(), true, `${id}'s cancel waits`);
        await page.keyboard.press("Escape");
        await drawer.waitFor({ state: "detached" });
      };
      await cancelIn("waiting-1");
      // The other job's drawer opens free; its cancel is sent and waits too.
      await page.locator('[data-glide="waiting-2"] button').first().click();
      assert.equal(await drawer.getByRole("button", { name: "Cancel" }).isEnabled(), true);
      assert.equal(await drawer.locator('[data-wait="tidy"]').count(), 0);
      await page.keyboard.press("Escape");
      await drawer.waitFor({ state: "detached" });
      await cancelIn("waiting-2");
      // The first is still waiting when its drawer opens again, even after
      // another screen was shown.
      await page.getByRole("tab", { name: /^Gallery/ }).click();
      await page.getByRole("tab", { name: /^Queue/ }).click();
      await page.locator('[data-glide="waiting-1"] button').first().click();
      await drawer.locator('[data-wait="tidy"]').getByText(WAITING).waitFor();
      assert.equal(await drawer.getByRole("button", { name: "Cancel" }).isDisabled(), true);
      await page.keyboard.press("Escape");
      await page.getByRole("tab", { name: /^Gallery/ }).click();
    },
    after: async (snap) => {
      const state = (id) => snap.jobs.find((j) => j.id === id)?.state;
      assert.deepEqual([state("waiting-1"), state("waiting-2")], ["canceled", "canceled"]);
    },
  });
});

test("the photo dialog says what it does, and a waiting action stays with its photo", async () => {
  await duringATidy({
    check: async (page, host) => {
      await page.getByRole("button", { name: "Open the photos in Wedding" }).click();
      const dialog = page.getByRole("dialog");
      const photo = async (id) => {
        await page.locator(`[data-job="${id}"]`).click();
        await dialog.getByRole("button", { name: "Close" }).waitFor();
      };
      const close = async () => {
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      };
      const reprint = () => dialog.getByRole("button", { name: /^(Print again|Sending…)$/ });
      const remove = () => dialog.getByRole("button", { name: /^(Delete file|Deleting…)$/ });
      const controls = async () => ({
        reprint: (await reprint().innerText()).trim(),
        remove: (await remove().innerText()).trim(),
        waiting: await dialog.locator('[data-wait="tidy"]').count(),
        disabled: await dialog.locator("footer button:disabled").count(),
      });
      const free = { reprint: "Print again", remove: "Delete file", waiting: 0, disabled: 0 };

      // Deleting says it deletes; every action of its photo waits.
      await photo("photo-a");
      await host.control("confirm", { method: "POST", body: "true" });
      await remove().click();
      await dialog.locator('[data-wait="tidy"]').getByText(WAITING).waitFor();
      assert.deepEqual(await controls(), { reprint: "Print again", remove: "Deleting…", waiting: 1, disabled: 4 });
      await close();

      // Another photo opens free, and its reprint is sent and waits on its own.
      await photo("photo-b");
      assert.deepEqual(await controls(), free);
      await reprint().click();
      await dialog.locator('[data-wait="tidy"]').getByText(WAITING).waitFor();
      assert.deepEqual(await controls(), { reprint: "Sending…", remove: "Delete file", waiting: 1, disabled: 4 });
      await close();

      await photo("photo-c");
      assert.deepEqual(await controls(), free);
      await close();
      // Each photo opened again still shows its own action waiting.
      await photo("photo-a");
      assert.deepEqual(await controls(), { reprint: "Print again", remove: "Deleting…", waiting: 1, disabled: 4 });
      await close();
      await photo("photo-b");
      assert.deepEqual(await controls(), { reprint: "Sending…", remove: "Delete file", waiting: 1, disabled: 4 });
      await close();
    },
    after: async (snap, home) => {
      assert.equal(existsSync(join(home, "Kestrova/Wedding/photo-a.jpg")), false, "photo A's file is deleted");
      assert.equal(existsSync(join(home, "Kestrova/Wedding/photo-b.jpg")), true);
      assert.deepEqual(snap.jobs.filter((j) => j.reprintOf !== null).map((j) => j.reprintOf), ["photo-b"]);
    },
  });
});

test("the switches and each printer's release wait on their own during a tidy, and all are carried out", async () => {
  const cups = await startCupsd();
  try {
    await cups.command("add Photo_A pass Photo Printer A");
    await cups.command("add Photo_B pass Photo Printer B");
    await duringATidy({
      env: cups.env,
      before: async (page, host) => {
        for (const [role, queue] of [["main", "Photo_A"], ["second", "Photo_B"]]) {
          await host.control("panel", { method: "POST", body: JSON.stringify({ queue }) });
          await invoke(page, "configure_role", { role });
        }
      },
      check: async (page) => {
        await page.getByRole("tab", { name: /^Setup/ }).click();
        const card = (role) => page.locator(`[data-role="${role}"]`);
        const waits = (where) => where.locator('[data-wait="tidy"]').getByText(WAITING).waitFor();
        await page.locator('[data-role="main"][data-bound="yes"]').waitFor();
        await page.locator('[data-role="second"][data-bound="yes"]').waitFor();

        // Both switches: each is sent and waits with its own words.
        for (const id of ["autoPrint", "overflow"]) {
          const sw = page.locator(`[data-switch="${id}"]`);
          assert.equal(await sw.getByRole("switch").isEnabled(), true, `${id} is free`);
          await sw.getByRole("switch").click();
          await waits(sw);
          assert.equal(await sw.getByRole("switch").isDisabled(), true);
        }

        // Each printer's release waits on its own card; the other card stays free.
        for (const [role, other] of [["main", "second"], ["second", null]]) {
          await card(role).getByRole("button", { name: "Release" }).click();
          await page.getByRole("alertdialog").getByRole("button", { name: "Release printer" }).click();
          await waits(card(role));
          assert.equal(await card(role).getByRole("button", { name: "Release" }).isDisabled(), true);
          if (other) assert.equal(await card(other).getByRole("button", { name: "Release" }).isEnabled(), true);
        }
        await page.getByRole("tab", { name: /^Gallery/ }).click();
      },
      after: async (snap) => {
        assert.deepEqual([snap.autoPrint, snap.overflow, snap.roles.length], [false, false, 0]);
      },
    });
  } finally {
    await cups.stop();
  }
});
