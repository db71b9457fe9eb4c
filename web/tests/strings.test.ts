import { afterEach, describe, expect, it } from 'vitest';
import { DICT, type Key } from '../src/lib/strings';
import { fill, i18n, pickLocale, t } from '../src/lib/i18n.svelte';
import { JOB_STATES } from '../src/lib/types';

const entries = Object.entries(DICT) as [Key, { id: string; en: string }][];
const names = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

afterEach(() => i18n.set('id'));

describe('phrase table', () => {
  it('has 600 keys in 33 groups, each segment in lower camel case', () => {
    expect(entries).toHaveLength(600);
    expect(new Set(entries.map(([k]) => k.split('.')[0])).size).toBe(33);
    for (const [key] of entries) expect(key).toMatch(/^[a-z][a-zA-Z0-9]*(\.[a-zA-Z0-9]+)*$/);
  });

  it('words the Drive folder and the cutter for this system in both languages', () => {
    const both = (key: Key) => [DICT[key].id, DICT[key].en];
    for (const text of both('drive.pickFirst')) expect(text).toMatch(/Gal(eri|lery)/);
    for (const text of both('drive.notFound')) expect(text).toMatch(/rclone.*Insync/);
    for (const text of [...both('drive.explain'), ...both('drive.onExplain')]) expect(text).not.toMatch(/for desktop/);
    const guide = entries.filter(([k]) => k.startsWith('cutGuide.')).flatMap(([, p]) => [p.id, p.en]).join(' ');
    expect(guide).not.toMatch(/Windows|Mac\b/);
    expect(guide).toMatch(/lpoptions/);
  });

  it('gives every key an Indonesian and an English text with the same placeholders', () => {
    for (const [key, { id, en }] of entries) {
      expect(id, key).not.toBe('');
      expect(en, key).not.toBe('');
      expect(names(en), key).toEqual(names(id));
    }
  });

  it('has 121 keys with placeholders', () => {
    expect(entries.filter(([, p]) => names(p.id).length > 0)).toHaveLength(121);
  });

  it('has a key for every value the screens look up', () => {
    const built = [
      ...JOB_STATES.map((s) => `job.${s}`),
      ...['auto', 'main', 'second'].map((s) => `target.${s}`),
      ...['main', 'second'].map((s) => `printer.${s}`),
      ...['offline', 'paused', 'attention', 'jobStopped', 'spoolerSilent'].map((s) => `printer.attention.${s}`),
      ...['ok', 'missing', 'devmodeStale', 'offline'].map((s) => `printer.health.${s}`),
      ...['open', 'closed', 'interrupted', 'daily'].map((s) => `reports.status.${s}`),
      ...['ivory', 'pearl', 'blush', 'sage', 'midnight'].map((s) => `live.theme.${s}`),
      ...['airy', 'standard', 'dense'].map((s) => `live.density.${s}`),
      ...['drive', 'custom', 'off'].map((s) => `live.qr.${s}`),
    ];
    for (const key of built) expect(DICT, key).toHaveProperty([key]);
  });
});

describe('t', () => {
  it.each([
    ['time.minutes', { count: 5 }, '5 menit lalu', '5 min ago'],
    ['line.more', { count: 3 }, '+3', '+3'],
    // English takes the singular for exactly one; Indonesian has one form.
    // the tablets panel's heading; a photo without a sender name is from one tablet
    ['tablets.heading', undefined, 'Tablet', 'Tablets'],
    ['tablets.title', undefined, 'Tablet', 'Tablet'],
    ['tablets.chip', { count: 1 }, '1 tablet', '1 tablet'],
    ['tablets.chip', { count: 0 }, '0 tablet', '0 tablets'],
    ['tablets.chip', { count: '1' }, '1 tablet', '1 tablet'],
    ['tablets.chipAria', { online: 0, total: 1 }, '0 dari 1 tablet aktif', '0 of 1 tablet active'],
    ['tablets.chipAria', { online: 1 }, '1 dari {total} tablet aktif', '1 of {total} {total|tablet|tablets} active'],
    ['gallery.summary', { events: 1, photos: 2 }, '1 event • 2 foto total', '1 event • 2 photos in total'],
    ['tidy.banner', { count: 1, manager: 'Files' }, '1 foto lama masih tersimpan dengan nama acak di satu folder campur. Rapikan ke folder per event supaya mudah dicari dari Files.',
      '1 older photo is still sitting in one mixed folder under a random name. Tidy it into per-event folders so it can be found from Files.'],
    ['queue.notShown', { count: 1 }, '+1 cetakan lagi menunggu giliran', '+1 more print waiting its turn'],
    ['queue.copyOf', { index: 2, total: 3, extra: 'x' }, 'Salinan 2/3', 'Copy 2 of 3'],
    ['tablets.revoked', { name: '{count} & $1' }, '{count} & $1 tidak lagi bisa mengirim cetakan.', '{count} & $1 can no longer send prints.'],
    ['theme.switchTo', undefined, 'Ganti tema — sekarang: {mode}', 'Change theme — now: {mode}'],
  ] as const)('%s %j', (key, values, id, en) => {
    i18n.set('id');
    expect(t(key, values)).toBe(id);
    i18n.set('en');
    expect(t(key, values)).toBe(en);
  });

  it('falls back to Indonesian, then to the key itself', () => {
    i18n.set('en');
    const table = DICT as unknown as Record<string, { id: string; en?: string }>;
    table['test.onlyId'] = { id: 'hanya Indonesia' };
    try {
      expect(t('test.onlyId' as Key)).toBe('hanya Indonesia');
      expect(t('test.absent' as Key)).toBe('test.absent');
    } finally {
      delete table['test.onlyId'];
    }
  });

  it('fills numbers in plain decimal form', () => {
    expect(fill('{a}/{b}', { a: 1200000, b: 0.5 })).toBe('1200000/0.5');
  });

  it('takes a number form only from the template, never from a value filled in', () => {
    expect(fill('{name} {n|one|many}', { name: '{n|x|y}', n: 1 })).toBe('{n|x|y} one');
  });

  it('takes the English singular wherever an English count would read wrong in the plural', () => {
    // Every English phrase that puts a counted noun after a number names its forms.
    const counted = /\{(count|events|photos|rows|skipped|total)\} (older |more |new |report )?(photos|tablets|prints|sheets|copies|events|records|duplicates)\b/;
    for (const [key, { en }] of entries) expect(en, key).not.toMatch(counted);
  });
});

describe('language', () => {
  it.each([
    ['en', ['id-ID'], undefined, 'en'],
    ['id', ['en-US'], undefined, 'id'],
    ['EN', ['id-ID'], undefined, 'id'],
    ['fr', ['en-GB'], undefined, 'en'],
    ['', ['id-ID'], undefined, 'id'],
    [null, ['id-ID'], undefined, 'id'],
    [null, ['id-ID', 'en-US'], undefined, 'en'],
    [null, ['EN-au'], undefined, 'en'],
    [null, [], 'en-US', 'en'],
    [null, undefined, 'id', 'id'],
    [null, undefined, undefined, 'id'],
  ] as const)('stored %j, languages %j, language %j → %s', (stored, languages, language, locale) => {
    expect(pickLocale(stored, languages, language)).toBe(locale);
  });

  it('toggles between the two languages', () => {
    i18n.set('id');
    i18n.toggle();
    expect(i18n.locale).toBe('en');
    i18n.toggle();
    expect(i18n.locale).toBe('id');
  });
});
