export type Theme = 'light' | 'dark' | 'system';
export type Resolved = 'light' | 'dark';

const STORAGE_KEY = 'kestrova.theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';

const NEXT: Record<Theme, Theme> = { system: 'dark', dark: 'light', light: 'system' };

function readStored(): Theme {
  try {
    const v = globalThis.localStorage?.getItem(STORAGE_KEY);
    return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
  } catch {
    return 'system';
  }
}

class ThemeStore {
  choice = $state<Theme>('system');
  resolved = $state<Resolved>('light');
  #media: MediaQueryList | null = null;
  #watch: AbortController | null = null;

  start(): void {
    this.choice = readStored();
    this.#watch?.abort();
    this.#watch = null;
    this.#media = null;
    if (typeof window !== 'undefined' && window.matchMedia) {
      this.#watch = new AbortController();
      this.#media = window.matchMedia(DARK_QUERY);
      this.#media.addEventListener('change', () => this.#apply(), { signal: this.#watch.signal });
    }
    this.#apply();
  }

  set(choice: Theme): void {
    this.choice = choice;
    try {
      globalThis.localStorage?.setItem(STORAGE_KEY, choice);
    } catch {
      // storage refused: the choice holds until the window closes
    }
    this.#apply();
  }

  cycle(): void {
    this.set(NEXT[this.choice]);
  }

  #apply(): void {
    const systemDark = this.#media?.matches ?? false;
    this.resolved = this.choice === 'dark' || (this.choice === 'system' && systemDark) ? 'dark' : 'light';
    if (typeof document !== 'undefined') {
      const root = document.documentElement;
      root.dataset.theme = this.resolved;
      root.style.colorScheme = this.resolved;
    }
  }
}

export const theme = new ThemeStore();
