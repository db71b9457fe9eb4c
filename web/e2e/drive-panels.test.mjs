// The Drive panels against the real core: the Drive folder chosen through the
// scripted folder dialog, an event switched on and its photos copied on disk
// by the copy thread while the page counts them, a share link pasted with its
// QR code read back, the QR file saved and revealed, and the folder detached.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";
import { servingSnapshot, toast, uploadFromTablet, waitFor } from "./fixtures.mjs";

const SHOTS = resolve(import.meta.dirname, "../test-results");
mkdirSync(SHOTS, { recursive: true });

const host = await startHost();
const browser = await launchBrowser();

after(async () => {
  await browser.close();
  await host.stop();
});

const log = () => host.control("log");

test("a Drive folder is chosen, an event is copied into it, and its share link becomes a QR code", async (t) => {
  const { page, context, problems } = await openConsole(browser.browser, host);
  await page.getByRole("tab", { name: /^Setup/ }).waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "en") {
    await page.getByRole("button", { name: "Ganti bahasa ke English" }).click();
  }
  const base = await servingSnapshot(page);
  if (!base.server.serving) return t.skip("needs the tablet server");

  for (const id of ["e2e-drive-1", "e2e-drive-2"]) {
    const r = await uploadFromTablet(page, base.server.port, { clientJobId: id });
    assert.ok(r.status === 201 || r.status === 200, JSON.stringify(r));
  }
  const photos = join(host.dir, "Kestrova", "Tanpa Event");
  // A sync program's folder in the home folder is offered; another folder is chosen.
  mkdirSync(join(host.dir, "GoogleDrive"), { recursive: true });
  const drive = join(host.dir, "sync", "Drive");
  mkdirSync(drive, { recursive: true });

  await page.getByRole("tab", { name: /^Gallery/ }).click();
  const setup = page.locator('[data-block="driveSetup"]');
  await setup.getByText("Not chosen. Photos stay on this computer.").waitFor();
  await setup.getByRole("button", { name: "Connect" }).click();
  await setup.getByText(join(host.dir, "GoogleDrive"), { exact: true }).waitFor();
  await host.control("dialog", { method: "POST", body: JSON.stringify(drive) });
  await setup.getByRole("button", { name: "Choose another folder…" }).click();
  await toast(page).getByText("Google Drive folder chosen.").waitFor();
  await setup.locator('[data-field="driveRoot"]').getByText(drive).waitFor();
  assert.ok((await log()).includes("dialog:folder:"));

  await setup.getByRole("button", { name: "Open folder" }).click();
  await waitFor("the Drive folder in the log", async () => (await log()).includes(`open:${join(drive, "Kestrova")}`));

  // The event is off until switched on; then the copy thread copies its photos.
  await page.getByRole("button", { name: "Open the photos in No event" }).click();
  const share = page.locator('[data-block="driveShare"]');
  await share.getByText("This event's photos stay on this computer.").waitFor();
  await share.getByRole("switch", { name: "Copy this event's photos to Google Drive" }).click();
  await toast(page).getByText("Photos from “No event” will be copied into the Drive folder.").waitFor();
  await share.getByText("2 photos copied into the Drive folder since the Assistant started.").waitFor({ timeout: 20000 });
  const copies = join(drive, "Kestrova", "Tanpa Event");
  const files = readdirSync(photos).sort();
  assert.equal(files.length, 2);
  assert.deepEqual(readdirSync(copies).sort(), files);
  for (const f of files) assert.ok(readFileSync(join(copies, f)).equals(readFileSync(join(photos, f))), f);

  // A new photo is copied at a later pass and the count follows.
  const third = await uploadFromTablet(page, base.server.port, { clientJobId: "e2e-drive-3" });
  assert.ok(third.status === 201 || third.status === 200, JSON.stringify(third));
  await share.getByText("3 photos copied into the Drive folder since the Assistant started.").waitFor({ timeout: 20000 });
  // The print cards of the new photos sit in the dock over the bottom right
  // of the page, where the link's buttons may fall: the operator dismisses them.
  const dismiss = page.locator("[data-dock]").getByRole("button", { name: "Dismiss" });
  await dismiss.first().waitFor();
  for (let n = await dismiss.count(); n > 0; n = await dismiss.count()) {
    await dismiss.first().click();
    await waitFor("the print card to leave", async () => (await dismiss.count()) < n);
  }

  // A link that is not a share link is refused in the core's words; a good one is stored trimmed.
  const input = share.getByRole("textbox", { name: "Link for guests" });
  await input.fill("http://example.com/foto");
  await share.getByRole("button", { name: "Save", exact: true }).click();
  await toast(page).getByText(/^That is not a Google Drive share link/).waitFor();
  const link = "https://drive.google.com/drive/folders/1e2eDriveFolder?usp=sharing";
  await input.fill(`  ${link}  `);
  await share.getByRole("button", { name: "Save", exact: true }).click();
  await toast(page).getByText("Link saved.").waitFor();
  const qr = share.getByRole("img", { name: "QR to the Tanpa Event photo folder" });
  await qr.waitFor();
  assert.equal(await input.inputValue(), link);
  assert.ok(await share.getByRole("button", { name: "Save", exact: true }).isDisabled());
  const src = await qr.getAttribute("src");
  assert.ok(src.startsWith("data:image/png;base64,"));
  const png = join(host.dir, "page-qr.png");
  writeFileSync(png, Buffer.from(src.slice("data:image/png;base64,".length), "base64"));
  assert.equal(execFileSync("zbarimg", ["--raw", "-q", "-Sbinary", png]).toString().replace(/\n$/, ""), link);

  // The QR file goes into the event's folder and is shown in the file manager.
  await share.getByRole("button", { name: "Save QR" }).click();
  const qrFile = join(photos, "QR - Tanpa Event.png");
  await toast(page).getByText(`QR saved: ${qrFile}`).waitFor();
  await waitFor("the QR file revealed", async () => (await log()).includes(`reveal:${qrFile}`));
  assert.equal(execFileSync("zbarimg", ["--raw", "-q", "-Sbinary", qrFile]).toString().replace(/\n$/, ""), link);
  await page.screenshot({ path: `${SHOTS}/drive-share.png` });

  // Switched off: the link block goes away; detaching brings back the connect button.
  await share.getByRole("switch", { name: "Copy this event's photos to Google Drive" }).click();
  await toast(page).getByText("“No event” is no longer copied. Photos already in Drive stay there.").waitFor();
  await qr.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Back to the events" }).click();
  await setup.getByRole("button", { name: "Detach" }).click();
  await toast(page).getByText("Google Drive folder detached. Photos are no longer copied.").waitFor();
  await setup.getByRole("button", { name: "Connect" }).waitFor();
  assert.ok(readdirSync(copies).length >= 3, "copies stay in the Drive");

  assert.deepEqual(problems.filter((p) => !p.includes("404")), []);
  await context.close();
});
