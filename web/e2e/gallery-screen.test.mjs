// The Gallery screen against the real core: photos sent by a tablet over
// HTTP, listed by event with their previews, the photo dialog, a reprint
// that reaches the private print scheduler, the file manager actions the
// test host logs, and deleting a photo's file.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startHost, startCupsd, launchBrowser, openConsole } from "./harness.mjs";
import { invoke, job, realSnapshot, servingSnapshot, toast, uploadFromTablet, waitFor } from "./fixtures.mjs";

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

const log = () => host.control("log");

// Opens the console in English and counts the preview requests the page makes.
async function open({ prepare } = {}) {
  const opened = await openConsole(browser.browser, host, { prepare });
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
  const base = await servingSnapshot(page);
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
  // Other browser tests running at the same time may send photos to this
  // host too (the tablet port is fixed), so counts are checked as at least.
  await event.getByText(/\d+ photos/).waitFor();
  assert.ok(Number((await event.getByText(/\d+ photos/).innerText()).split(" ")[0]) >= 2);

  // The photo root and the event's folder go to the file manager by path.
  await page.getByRole("button", { name: "Photo folder" }).click();
  const root = join(host.dir, "Kestrova");
  await waitFor("the photo root in the log", async () => (await log()).includes(`open:${root}`));
  await page.getByRole("button", { name: /Open the Tanpa Event folder in/ }).click();
  await waitFor("the event folder in the log", async () => (await log()).includes(`open:${join(root, "Tanpa Event")}`));

  await page.getByRole("button", { name: "Open the photos in No event" }).click();
  for (const id of sent) await page.locator(`[data-job="${id}"] img`).waitFor();
  assert.match(await page.locator("[data-summary]").innerText(), /^\d+ photos • Page 1 of 1$/);

  // Back to the events and in again: the cached tiles are not asked for again.
  await page.getByRole("tab", { name: /^Queue/ }).click();
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.getByRole("button", { name: "Open the photos in No event" }).click();
  for (const id of sent) await page.locator(`[data-job="${id}"] img`).waitFor();
  assert.deepEqual(sent.map((id) => thumbnails.filter((x) => x === id).length), [1, 1]);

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
  // The yes/no box names its buttons in the console's language, the yes one
  // with the action's own word.
  const boxes = (await log()).filter((l) => l.startsWith("confirm"));
  assert.equal(boxes.at(-1), "confirm-buttons:Cancel|Delete file", boxes.join("\n"));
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
  // The deleted photo's tile is not asked for again; the new one is, once.
  // (The live job dock may ask for the reprint's own tile: it is no card here.)
  const asked = (id) => thumbnails.filter((x) => x === id).length;
  assert.deepEqual([...sent, late.body.id].map(asked), [1, 1, 1]);

  await page.screenshot({ path: `${SHOTS}/gallery-photos.png` });
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

test("a printed photo names the tablet that sent it, not the printer", async (t) => {
  const { page, context, problems } = await open();
  const base = await servingSnapshot(page);
  if (!base.server.serving) return t.skip("needs the tablet server");
  await host.control("panel", { method: "POST", body: JSON.stringify({ queue: "Photo_A" }) });
  await invoke(page, "configure_role", { role: "main" });

  const tablet = { id: "e2e-anggrek", name: "Tab Anggrek" };
  const r = await uploadFromTablet(page, base.server.port, { clientJobId: "e2e-sender-1", tablet });
  assert.ok(r.status === 201 || r.status === 200, JSON.stringify(r));
  const printed = await waitFor("the photo to be printed", async () => {
    const snap = await realSnapshot(page);
    return snap.jobs.find((j) => j.id === r.body.id && j.state === "completed");
  }, { timeout: 60000 });
  // Placed, the job's deviceName is the printer's queue; the console still names the tablet.
  assert.equal(printed.deviceName, "Photo_A");

  await page.getByRole("tab", { name: /^Queue/ }).click();
  await page.locator(`[data-job="${r.body.id}"]`).getByText("Tab Anggrek").waitFor();

  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.getByRole("button", { name: "Open the photos in No event" }).click();
  const tile = page.locator(`[data-job="${r.body.id}"]`);
  await tile.locator("img").waitFor();
  assert.equal(await tile.getByText("Tab Anggrek", { exact: true }).count(), 1);
  assert.equal(await tile.locator("img").getAttribute("alt"), "Photo from Tab Anggrek");
  assert.equal(await tile.getByText("Photo_A").count(), 0);

  await tile.click();
  const dialog = page.getByRole("dialog");
  await dialog.locator('[data-preview="full"]').waitFor();
  assert.equal(await dialog.locator('dt:text-is("From") + dd').innerText(), "Tab Anggrek");
  assert.equal(await dialog.getByText("Photo_A").count(), 0);
  await page.keyboard.press("Escape");
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

test("an action that ends after the dialog moved on is told, and closes no other photo's dialog", async (t) => {
  // The answers of reprints and deletes are held on the bridge until the test lets each through.
  const asked = new Map(); // call id → command
  const held = new Map(); // command → lets its answer through
  const { page, context, problems } = await open({
    prepare: (p) => p.routeWebSocket(/\/__bridge/, (ws) => {
      const core = ws.connectToServer();
      ws.onMessage((m) => {
        const call = JSON.parse(m);
        if (call.kind === "invoke" && ["reprint_job", "delete_gallery_file"].includes(call.cmd)) asked.set(call.id, call.cmd);
        core.send(m);
      });
      core.onMessage((m) => {
        const cmd = asked.get(JSON.parse(m).id);
        if (cmd === undefined) ws.send(m);
        else held.set(cmd, () => { held.delete(cmd); ws.send(m); });
      });
    }),
  });
  const base = await servingSnapshot(page);
  if (!base.server.serving) return t.skip("needs the tablet server");
  const sent = [];
  for (const id of ["e2e-moved-on-1", "e2e-moved-on-2"]) {
    const r = await uploadFromTablet(page, base.server.port, { clientJobId: id });
    assert.ok(r.status === 201 || r.status === 200, JSON.stringify(r));
    sent.push(r.body.id);
  }
  await page.getByRole("tab", { name: /^Gallery/ }).click();
  await page.getByRole("button", { name: "Open the photos in No event" }).click();
  const dialog = page.getByRole("dialog");
  const photo = async (id) => {
    await page.locator(`[data-job="${id}"]`).click();
    await dialog.getByRole("button", { name: "Close" }).waitFor();
  };
  const close = async () => {
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  };
  const reprint = dialog.getByRole("button", { name: /^(Print again|Sending…)$/ });
  const sentWords = "1 copy sent to the print queue";

  // A reprint on the first photo, a delete on the second, both unanswered.
  await photo(sent[0]);
  await reprint.click();
  await waitFor("the reprint asked for", () => held.has("reprint_job"));
  await close();
  await photo(sent[1]);
  assert.equal((await reprint.innerText()).trim(), "Print again");
  await host.control("confirm", { method: "POST", body: "true" });
  await dialog.getByRole("button", { name: "Delete file" }).click();
  await dialog.getByRole("button", { name: "Deleting…" }).waitFor();
  await waitFor("the delete asked for", () => held.has("delete_gallery_file"));
  await close();

  // The first photo again: its reprint's answer is told in its dialog; the
  // second photo's delete then ends without closing it.
  await photo(sent[0]);
  assert.equal((await reprint.innerText()).trim(), "Sending…");
  held.get("reprint_job")();
  await dialog.getByText(sentWords).waitFor();
  assert.equal(await reprint.isEnabled(), true);
  held.get("delete_gallery_file")();
  await page.locator(`[data-job="${sent[1]}"]`).getByText("The photo file has been deleted").waitFor();
  assert.equal(await dialog.getByText(sentWords).isVisible(), true, "the first photo's dialog stays open");

  // A reprint whose answer comes once the dialog is closed is told as a toast.
  await reprint.click();
  await waitFor("the second reprint asked for", () => held.has("reprint_job"));
  await close();
  held.get("reprint_job")();
  await toast(page).getByText(sentWords).waitFor();
  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});

test("a photo an older version kept outside the photo root is tidied into its event's folder", async () => {
  const home = mkdtempSync(join(tmpdir(), "kestrova-e2e-tidy-"));
  try {
    // A first start makes the database; the row and its file are then put
    // where an older version left them.
    await (await startHost({ home })).stop();
    const old = join(home, ".local/share/app.kestrova.assistant/files/old-photo.jpg");
    mkdirSync(join(old, ".."), { recursive: true });
    writeFileSync(old, "old photo bytes");
    const record = job("old-1", { state: "completed", eventId: "ev-old", eventName: "Wedding" });
    delete record.timeline;
    const q = (text) => `'${String(text).replaceAll("'", "''")}'`;
    const db = join(home, ".local/share/app.kestrova.assistant/assistant.sqlite3");
    execFileSync("sqlite3", [
      db,
      `INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) VALUES('old-1','tab','tablet-old-1',${q(JSON.stringify(record))},${q(old)},1)`,
    ]);

    const second = await startHost({ home });
    try {
      const { page, context } = await openConsole(browser.browser, second);
      await page.getByRole("tab", { name: /^Setup/ }).waitFor();
      if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
        await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
      }
      await page.getByRole("tab", { name: /^Gallery/ }).click();
      const banner = page.locator('[data-banner="tidy"]');
      await banner.getByText(/^1 older photo is still sitting/).waitFor();
      await banner.getByRole("button", { name: "Tidy up now" }).click();
      const root = join(home, "Kestrova");
      await page.getByText(`1 photo tidied into ${root}`).waitFor();
      await banner.waitFor({ state: "detached" });
      assert.equal(existsSync(old), false);
      const moved = readdirSync(join(root, "Wedding"));
      assert.equal(moved.length, 1);
      assert.match(moved[0], /^\d{8}-\d{6}-[0-9a-f]{8}\.jpg$/);
      await context.close();
    } finally {
      await second.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
