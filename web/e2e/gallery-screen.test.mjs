// The Gallery screen against the real core: photos sent by a tablet over
// HTTP, listed by event with their previews, the photo dialog, a reprint
// that reaches the private print scheduler, the file manager actions the
// test host logs, and deleting a photo's file.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { startHost, startCupsd, launchBrowser, openConsole } from "./harness.mjs";
import { settledSnapshot, realSnapshot, uploadFromTablet } from "./fixtures.mjs";

const SHOTS = resolve(import.meta.dirname, "../test-results");
mkdirSync(SHOTS, { recursive: true });

const cups = await startCupsd();
await cups.command("add Photo_A pass Photo Printer A");
const host = await startHost({ env: cups.env });
const browser = await launchBrowser();

after(async () => {
  await browser.close();
  await host.stop();
  await cups.stop();
});

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__KESTROVA__.invoke(c, a), [cmd, args]);
const log = () => host.control("log");

async function waitFor(what, check, { timeout = 30000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// Opens the console in English and counts the preview requests the page makes.
async function open() {
  const opened = await openConsole(browser.browser, host);
  const { page } = opened;
  const thumbnails = [];
  page.on("websocket", (ws) =>
    ws.on("framesent", (f) => {
      const text = String(f.payload);
      if (text.includes('"get_job_thumbnail"')) thumbnails.push(JSON.parse(JSON.parse(text).args).jobId);
    }),
  );
  await page.reload();
  await page.waitForFunction(() => window.__KESTROVA__ !== undefined);
  await page.getByRole("tab", { name: /^Setup/ }).waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
    await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
  }
  return { ...opened, thumbnails };
}

test("photos from a tablet are listed, previewed, printed again, shown and deleted", async (t) => {
  const { page, context, problems, thumbnails } = await open();
  const base = await settledSnapshot(page);
  if (!base.server.serving) return t.skip("needs the tablet server");

  // The main printer is the private scheduler's queue.
  await host.control("panel", { method: "POST", body: JSON.stringify({ queue: "Photo_A" }) });
  await invoke(page, "configure_role", { role: "main" });

  const sent = [];
  for (const id of ["e2e-gallery-1", "e2e-gallery-2"]) {
    const r = await uploadFromTablet(page, base.server.port, { clientJobId: id });
    assert.ok(r.status === 201 || r.status === 200, JSON.stringify(r));
    sent.push(r.body.id);
  }

  await page.getByRole("tab", { name: /^Gallery/ }).click();
  const event = page.locator('[data-event="__none__"]');
  await event.waitFor();
  await event.getByText("2 photos").waitFor();
  await page.getByText("1 events • 2 photos in total").waitFor();

  // The photo root and the event's folder go to the file manager by path.
  await page.getByRole("button", { name: "Photo folder" }).click();
  const root = join(host.dir, "Kestrova");
  await waitFor("the photo root in the log", async () => (await log()).includes(`open:${root}`));
  await page.getByRole("button", { name: /Open the Tanpa Event folder in/ }).click();
  await waitFor("the event folder in the log", async () => (await log()).includes(`open:${join(root, "Tanpa Event")}`));

  await page.getByRole("button", { name: "Open the photos in Tanpa Event" }).click();
  for (const id of sent) await page.locator(`[data-job="${id}"] img`).waitFor();
  assert.equal(await page.locator("[data-summary]").innerText(), "2 photos • Page 1 of 1");

  // Back to the events and in again: the cached tiles are not asked for again.
  await page.getByRole("tab", { name: /^Queue/ }).click();
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.getByRole("button", { name: "Open the photos in Tanpa Event" }).click();
  for (const id of sent) await page.locator(`[data-job="${id}"] img`).waitFor();
  assert.deepEqual([...thumbnails].sort(), [...sent].sort());

  // The photo dialog: full picture, reprint of 2 copies to the printer.
  await page.locator(`[data-job="${sent[0]}"]`).click();
  const dialog = page.getByRole("dialog");
  await dialog.locator('[data-preview="full"]').waitFor();
  await dialog.getByRole("button", { name: "One more" }).click();
  assert.equal(await dialog.locator("[data-copies]").innerText(), "2");
  await dialog.getByRole("button", { name: "Print again" }).click();
  await dialog.getByText("2 copies sent to the print queue").waitFor();
  const reprint = await waitFor("the reprint to be printed", async () => {
    const snap = await realSnapshot(page);
    return snap.jobs.find((j) => j.reprintOf === sent[0] && j.state === "completed");
  }, { timeout: 60000 });
  assert.equal(reprint.copies, 2);
  await page.screenshot({ path: `${SHOTS}/gallery-dialog.png` });

  // Show in the file manager: the stored file is revealed where it is.
  await dialog.getByRole("button", { name: /^Show in / }).click();
  const revealed = await waitFor("the reveal in the log", async () => (await log()).find((l) => l.startsWith("reveal:")));
  assert.ok(revealed.startsWith(`reveal:${join(root, "Tanpa Event")}/`), revealed);

  // Delete the file: the card keeps its place with the deleted veil.
  await host.control("confirm", { method: "POST", body: "true" });
  await dialog.getByRole("button", { name: "Delete file" }).click();
  await dialog.waitFor({ state: "detached" });
  const card = page.locator(`[data-job="${sent[0]}"]`);
  await card.getByText("The photo file has been deleted").waitFor();
  assert.equal(await card.locator("img").count(), 0);
  await card.click();
  await page.getByRole("dialog").getByText("The file is gone. Printing again and downloading are not available.").waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });

  // A photo that arrives while the event is open is listed first and marked new.
  const late = await uploadFromTablet(page, base.server.port, { clientJobId: "e2e-gallery-3" });
  assert.ok(late.status === 201 || late.status === 200, JSON.stringify(late));
  const fresh = page.locator(`[data-job="${late.body.id}"]`);
  await fresh.getByText("New").waitFor();
  assert.equal(await page.locator("[data-job]").first().getAttribute("data-job"), late.body.id);
  await page.getByText("3 photos • Page 1 of 1").waitFor();

  await page.screenshot({ path: `${SHOTS}/gallery-photos.png` });
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});
