// Development simulator: stands in for the desktop shell when the console is
// opened in a plain browser with "?sim". Never loaded inside the application.
//
// For now it serves the placeholder snapshot so the page can be opened and
// looked at; other commands answer a clear error.
import { installBridge, type KestrovaBridge } from '../lib/bridge';
import { EMPTY } from '../lib/types';

type Handler = (payload: unknown) => void;

export function startSimulator(_query: URLSearchParams): void {
  const listeners = new Map<string, Set<Handler>>();

  const bridge: KestrovaBridge = {
    label: 'main',
    async invoke(cmd) {
      if (cmd === 'get_snapshot') return structuredClone(EMPTY);
      throw `Simulator: perintah ${cmd} belum didukung.`;
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    async alert(message) {
      window.alert(message);
    },
    async confirm(message) {
      return window.confirm(message);
    },
    async openDialog() {
      return null;
    },
  };

  installBridge(bridge);
}
