import { DICT, type Key } from './strings';

export type Locale = 'id' | 'en';

const STORAGE_KEY = 'kestrova.locale';

function readStored(): string | null {
  try {
    return globalThis.localStorage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null; // storage refused: the language list decides
  }
}

function writeStored(locale: Locale): void {
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, locale);
  } catch {
    // storage refused: the choice holds until the window closes
  }
}

// The shell speaks the console's language in its own dialogs and notices
// (the print dialog, "the console was reloaded"), also while the page is
// gone: it keeps the language it was last told.
interface LanguageShell {
  setLanguage?(locale: Locale): Promise<void>;
}

function tellShell(locale: Locale): void {
  const shell = (typeof window === 'undefined' ? undefined : window.__KESTROVA__) as LanguageShell | undefined;
  if (typeof shell?.setLanguage !== 'function') return; // a plain browser, or a shell that does not ask
  shell.setLanguage(locale).catch(() => {
    // the shell keeps the last language it was told
  });
}

function markDocument(locale: Locale): void {
  if (typeof document !== 'undefined') document.documentElement.lang = locale;
  tellShell(locale);
}

/**
 * The starting locale: a stored "id" or "en" wins; otherwise English when any
 * preferred language begins with "en", else Indonesian.
 */
export function pickLocale(
  stored: string | null,
  languages: readonly string[] | undefined,
  language: string | undefined,
): Locale {
  if (stored === 'id' || stored === 'en') return stored;
  const list = languages && languages.length > 0 ? languages : language ? [language] : [];
  return list.some((tag) => tag.toLowerCase().startsWith('en')) ? 'en' : 'id';
}

class LocaleStore {
  locale = $state<Locale>('id');

  start(): void {
    const nav = typeof navigator === 'undefined' ? undefined : navigator;
    this.locale = pickLocale(readStored(), nav?.languages, nav?.language);
    markDocument(this.locale);
  }

  set(locale: Locale): void {
    this.locale = locale;
    markDocument(locale);
    writeStored(locale);
  }

  toggle(): void {
    this.set(this.locale === 'id' ? 'en' : 'id');
  }
}

export const i18n = new LocaleStore();

export type Values = Record<string, string | number>;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
// `{name|one|other}`: the words English takes after the number `name`, "one"
// for exactly 1, "other" for any other number. Indonesian needs none.
const PLURAL = /\{([A-Za-z0-9_]+)\|([^{}|]*)\|([^{}|]*)\}/g;

/**
 * Fill `{name}` placeholders and `{name|one|other}` number forms; names
 * without a value stay as they are.
 */
export function fill(text: string, values?: Values): string {
  if (!values) return text;
  const has = (name: string) => Object.prototype.hasOwnProperty.call(values, name);
  return text
    .replace(PLURAL, (whole, name: string, one: string, other: string) =>
      has(name) ? (Number(values[name]) === 1 ? one : other) : whole,
    )
    .replace(PLACEHOLDER, (whole, name: string) => (has(name) ? String(values[name]) : whole));
}

/** The text of `key` in the current language, Indonesian when it has none. */
export function t(key: Key, values?: Values): string {
  const entry = (DICT as Record<string, { id?: string; en?: string } | undefined>)[key];
  if (!entry) return key;
  const text = (i18n.locale === 'en' ? entry.en : entry.id) ?? entry.id ?? key;
  return fill(text, values);
}
