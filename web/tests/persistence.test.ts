import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { i18n } from '../src/lib/i18n.svelte';
import { theme } from '../src/lib/theme.svelte';

// Just enough of the web view for the two stores that remember a choice.
function webView(
  stored: Record<string, string>,
  opts: { refuse?: boolean; languages?: string[]; shell?: { setLanguage(locale: string): Promise<void> } } = {},
) {
  const root = { lang: '', dataset: {} as Record<string, string>, style: { colorScheme: '' } };
  const media = { matches: false, listeners: [] as (() => void)[] };
  const storage = {
    getItem: (k: string) => {
      if (opts.refuse) throw new Error('SecurityError');
      return stored[k] ?? null;
    },
    setItem: (k: string, v: string) => {
      if (opts.refuse) throw new Error('SecurityError');
      stored[k] = v;
    },
  };
  vi.stubGlobal('localStorage', storage);
  vi.stubGlobal('document', { documentElement: root });
  vi.stubGlobal('navigator', { languages: opts.languages ?? ['id-ID'], language: 'id-ID' });
  vi.stubGlobal('window', {
    __KESTROVA__: opts.shell,
    matchMedia: () => ({
      get matches() {
        return media.matches;
      },
      addEventListener: (_: string, fn: () => void) => media.listeners.push(fn),
    }),
  });
  const setSystemDark = (dark: boolean) => {
    media.matches = dark;
    media.listeners.forEach((fn) => fn());
  };
  return { root, stored, setSystemDark };
}

beforeEach(() => vi.unstubAllGlobals());
afterEach(() => vi.unstubAllGlobals());

describe('theme', () => {
  it('follows the system while nothing is stored, and each press is remembered', () => {
    const view = webView({ 'kestrova.theme': 'purple' });
    theme.start();
    expect([theme.choice, theme.resolved, view.root.dataset.theme]).toEqual(['system', 'light', 'light']);
    view.setSystemDark(true);
    expect([theme.resolved, view.root.dataset.theme, view.root.style.colorScheme]).toEqual(['dark', 'dark', 'dark']);

    const seen = [1, 2, 3].map(() => {
      theme.cycle();
      return [theme.choice, view.stored['kestrova.theme'], theme.resolved];
    });
    expect(seen).toEqual([
      ['dark', 'dark', 'dark'],
      ['light', 'light', 'light'],
      ['system', 'system', 'dark'],
    ]);
  });

  it('keeps a stored light choice whatever the system prefers', () => {
    const view = webView({ 'kestrova.theme': 'light' });
    view.setSystemDark(true);
    theme.start();
    expect(theme.resolved).toBe('light');
  });

  it('still switches when storage is refused', () => {
    const view = webView({}, { refuse: true });
    theme.start();
    theme.set('dark');
    expect([theme.choice, view.root.dataset.theme]).toEqual(['dark', 'dark']);
  });
});

describe('language', () => {
  it('starts from the machine without storing, and remembers an explicit choice', () => {
    const view = webView({}, { languages: ['id-ID', 'en-US'] });
    i18n.start();
    expect([i18n.locale, view.root.lang, view.stored['kestrova.locale']]).toEqual(['en', 'en', undefined]);
    i18n.toggle();
    expect([i18n.locale, view.root.lang, view.stored['kestrova.locale']]).toEqual(['id', 'id', 'id']);
  });

  it('tells the shell each language it sets, and goes on when the shell refuses', async () => {
    const told: string[] = [];
    webView({}, { languages: ['en-US'], shell: { setLanguage: async (l) => void told.push(l) } });
    i18n.start();
    i18n.toggle();
    i18n.set('en');
    expect(told).toEqual(['en', 'id', 'en']);

    const refused = vi.fn(() => Promise.reject('unknown bridge message'));
    const view = webView({}, { shell: { setLanguage: refused } });
    i18n.set('id');
    await Promise.resolve();
    expect([refused.mock.calls.length, i18n.locale, view.root.lang]).toEqual([1, 'id', 'id']);
  });

  it('falls back to the language list when storage is refused', () => {
    const view = webView({}, { refuse: true, languages: ['en-GB'] });
    i18n.start();
    i18n.set('id');
    expect([i18n.locale, view.root.lang]).toEqual(['id', 'id']);
  });
});
