/*
 * Holds the page-side bridge script as one raw string. The script reads the window's label from
 * the query, opens one websocket to /__bridge with that label, and numbers each outgoing message
 * so that the answer with the same id settles its promise. Messages sent before the socket opens
 * wait in an outbox and go out together on open. Event messages go to every listener registered
 * under their name, and each call is guarded so that one failing listener does not stop the
 * others.
 */
#pragma once
// The page bridge of the test host, served as /__testhost/bridge.js and
// loaded by index.html before the page's own scripts. Same contract as the
// product's: window.__KESTROVA__ with label, invoke, listen, alert, confirm,
// openDialog, setLanguage. One websocket carries commands, events and shell operations.

namespace kestrova::testhost {

// The bridge object is frozen and defined as neither writable nor configurable, so page scripts
// cannot replace it. window.alert and window.confirm are routed through it, so confirm returns a
// promise rather than a boolean. An answer carries its value as JSON text in `json`, which is
// parsed once more on arrival.
inline constexpr const char* kBridgeScript = R"JS((() => {
  const label = new URLSearchParams(window.location.search).get("label") || "main";
  const socket = new WebSocket(`ws://${window.location.host}/__bridge?label=${encodeURIComponent(label)}`);
  const pending = new Map();
  const listeners = new Map();
  const outbox = [];
  let nextId = 1;
  // A question's two button texts ({yes, no}), when the page names them.
  const buttons = (labels) => labels && typeof labels === "object"
    ? { yes: String(labels.yes ?? ""), no: String(labels.no ?? "") } : {};
  socket.addEventListener("open", () => { for (const m of outbox.splice(0)) socket.send(m); });
  socket.addEventListener("message", (e) => {
    const m = JSON.parse(e.data);
    if (m.kind === "event") {
      const set = listeners.get(m.event);
      if (set) for (const fn of [...set]) { try { fn(m.payload); } catch (err) { console.error(err); } }
      return;
    }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.json === undefined ? undefined : JSON.parse(m.json)); else p.reject(m.error);
  });
  const send = (message) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    const text = JSON.stringify({ ...message, id });
    if (socket.readyState === WebSocket.OPEN) socket.send(text); else outbox.push(text);
  });
  const bridge = Object.freeze({
    label,
    invoke: (cmd, args) => send({ kind: "invoke", cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) }),
    listen: (event, fn) => {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(fn);
      return Promise.resolve(() => { set.delete(fn); });
    },
    alert: (message) => send({ kind: "alert", message: String(message) }).then(() => undefined),
    confirm: (message, labels) => send({ kind: "confirm", message: String(message), ...buttons(labels) }).then((yes) => yes === true),
    openDialog: (options) => send({ kind: "openDialog", options: JSON.stringify(options || {}) }),
    setLanguage: (lang) => send({ kind: "language", lang: String(lang) }).then(() => undefined),
  });
  Object.defineProperty(window, "__KESTROVA__", { value: bridge, writable: false, configurable: false });
  window.alert = (message) => { bridge.alert(message); };
  window.confirm = (message) => bridge.confirm(message);
})();
)JS";

}  // namespace kestrova::testhost
