#pragma once
// The page bridge injected before any page script runs. It gives the page
// `window.__KESTROVA__` (invoke, listen, label, alert, confirm, openDialog,
// setLanguage) and replaces window.alert and window.confirm with the native
// dialogs. Messages go to the
// "kestrova" script message handler, whose reply is a JSON envelope
// {"ok":true,"json":"..."} or {"ok":false,"error":"..."}.
// "%LABEL%" is replaced by the window's label (a JSON string).

namespace kestrova::gtk {

inline constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrova;
  if (!handler) return;
  const post = (message) => handler.postMessage(message).then((text) => {
    const reply = JSON.parse(text);
    if (!reply.ok) throw reply.error;
    return reply.json === undefined ? undefined : JSON.parse(reply.json);
  });
  const listeners = new Map();
  // A question's two button texts ({yes, no}), when the page names them.
  const buttons = (labels) => labels && typeof labels === "object"
    ? { yes: String(labels.yes ?? ""), no: String(labels.no ?? "") } : {};
  const bridge = Object.freeze({
    label: %LABEL%,
    invoke: (cmd, args) => post({ kind: "invoke", cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) }),
    listen: (event, fn) => {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(fn);
      return Promise.resolve(() => { set.delete(fn); });
    },
    alert: (message) => post({ kind: "alert", message: String(message) }).then(() => undefined),
    confirm: (message, labels) => post({ kind: "confirm", message: String(message), ...buttons(labels) }).then((yes) => yes === true),
    openDialog: (options) => post({ kind: "openDialog", options: JSON.stringify(options || {}) }),
    setLanguage: (lang) => post({ kind: "language", lang: String(lang) }).then(() => undefined),
  });
  Object.defineProperty(window, "__KESTROVA__", { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, "__KESTROVA_EVENT__", {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (set) for (const fn of [...set]) { try { fn(payload); } catch (e) { console.error(e); } }
    },
    writable: false, configurable: false,
  });
  window.alert = (message) => { bridge.alert(message); };
  window.confirm = (message) => bridge.confirm(message);
})();)JS";

}  // namespace kestrova::gtk
