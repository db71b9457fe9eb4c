// The live window in the test host: scripted displays, the live page as a
// second page with the label `live`, and the window manager's close.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startHost, launchBrowser, openConsole } from "./harness.mjs";

let host, browser;
before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const invoke = (page, cmd, args = {}) =>
  page.evaluate(([c, a]) => window.__KESTROVA__.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ error: e })), [cmd, args]);
const liveLines = async () => (await host.control("log")).filter((l) => l.startsWith("live:"));

test("the live screen opens on a chosen display and closes with its window", async () => {
  const { page: main, context } = await openConsole(browser.browser, host);

  assert.deepEqual((await invoke(main, "live_displays")).ok, [
    { index: 0, name: "Layar Uji", width: 1920, height: 1080, hostsMain: true },
  ]);
  await host.control("displays", {
    method: "POST",
    body: JSON.stringify({
      displays: [
        { name: "Layar Uji", x: 0, y: 0, width: 1920, height: 1080 },
        { name: " ", x: 1920, y: 0, width: 3840, height: 2160 },
      ],
      main: 0,
    }),
  });
  assert.deepEqual((await invoke(main, "live_displays")).ok, [
    { index: 0, name: "Layar Uji", width: 1920, height: 1080, hostsMain: true },
    { index: 1, name: "Layar 2", width: 3840, height: 2160, hostsMain: false },
  ]);

  const opened = await invoke(main, "open_live_gallery", { eventId: "ev-1", eventName: "Pesta", display: 1 });
  assert.equal(opened.ok.live.eventId, "ev-1");
  assert.equal(opened.ok.live.eventName, "Pesta");
  assert.deepEqual(await liveLines(), ["live:open:1:true"]);

  // The window's page: the same page with the label `live`.
  const { page: live, context: liveContext } = await openConsole(browser.browser, host, { label: "live" });
  assert.equal(await live.evaluate(() => window.__KESTROVA__.label), "live");
  assert.deepEqual(await invoke(live, "live_set_fullscreen", { fullscreen: null }), { ok: false });
  assert.deepEqual(await invoke(live, "live_set_fullscreen", {}), { ok: true });
  assert.deepEqual(await invoke(main, "live_set_fullscreen", { fullscreen: true }), { error: "Hanya untuk layar live" });

  // Opening again without a display keeps the window where and as it is.
  await invoke(main, "open_live_gallery", { eventId: null, eventName: "Tanpa Event" });
  assert.deepEqual((await liveLines()).at(-1), "live:open:1:true");

  // The window manager closes the window: the next snapshot has no live screen.
  await host.control("close?label=live", { method: "POST" });
  assert.equal((await invoke(main, "get_snapshot")).ok.live, null);
  await liveContext.close();

  // A new window opens windowed where the desktop puts it; the command closes it.
  await invoke(main, "open_live_gallery", { eventId: "ev-2", eventName: "Dua", display: null });
  assert.deepEqual((await liveLines()).at(-1), "live:open:-:false");
  const closed = await invoke(main, "close_live_gallery");
  assert.equal(closed.ok.live, null);
  assert.deepEqual((await liveLines()).at(-1), "live:close");
  assert.equal((await invoke(main, "close_live_gallery")).ok.live, null, "closing twice is no error");
  await context.close();
});
