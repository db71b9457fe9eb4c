import { afterEach, describe, expect, it } from 'vitest';
import { ago, bytes, clock, date, dateTime, dpi, mm, printable, sheet, timeOfDay } from '../src/lib/format';
import { i18n } from '../src/lib/i18n.svelte';
import type { Geometry } from '../src/lib/types';

const geometry = (over: Partial<Geometry> = {}): Geometry => ({
  sheetWMm: 101.6,
  sheetHMm: 152.4,
  printableWMm: 99,
  printableHMm: 150.25,
  marginXMm: 1.3,
  marginYMm: 1.1,
  dpiX: 300,
  dpiY: 300,
  borderless: false,
  ...over,
});

afterEach(() => i18n.set('id'));

describe('mm', () => {
  it.each([
    [4, '4.0'],
    [101.6, '101.6'],
    [0.05, '0.1'], // a tie goes to the larger value
    [1.05, '1.1'], // stored a hair below 1.05, still a tie
    [152.449, '152.4'],
    [12345.67, '12345.7'], // no grouping
    [0, '0.0'],
  ])('%s → %s', (value, text) => expect(mm(value)).toBe(text));
});

describe('sheet, printable and dpi', () => {
  it('writes sizes with a plain x between spaces', () => {
    expect(sheet(geometry())).toBe('101.6 x 152.4 mm');
    expect(printable(geometry())).toBe('99.0 x 150.3 mm');
  });

  it.each([
    [300, 300, '300 dpi'],
    [300, 600, '300 x 600 dpi'],
  ])('dpi %s by %s', (dpiX, dpiY, text) => expect(dpi(geometry({ dpiX, dpiY }))).toBe(text));
});

describe('bytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [4200000, '4.0 MB'],
    [5 * 1024 ** 3, '5120.0 MB'],
  ])('%s → %s', (count, text) => expect(bytes(count)).toBe(text));
});

describe('dates and clocks follow the language', () => {
  const at = Date.UTC(2026, 11, 4, 14, 5, 9);
  it.each([
    ['id', '14.05.09', '14.05', '04 Des 2026', '04 Des 2026, 14.05'],
    ['en', '14:05:09', '14:05', '04 Dec 2026', '04 Dec 2026, 14:05'],
  ] as const)('%s', (locale, c, tod, d, dt) => {
    i18n.set(locale);
    expect(clock(at)).toBe(c);
    expect(timeOfDay(at)).toBe(tod);
    expect(date(at)).toBe(d);
    expect(dateTime(at)).toBe(dt);
  });
});

describe('ago', () => {
  const now = 1_800_000_000_000;
  it.each([
    [-30_000, 'baru saja', 'just now'], // the future counts as now
    [0, 'baru saja', 'just now'],
    [59_499, 'baru saja', 'just now'],
    [59_500, '1 menit lalu', '1 min ago'],
    [89_000, '1 menit lalu', '1 min ago'],
    [90_000, '2 menit lalu', '2 min ago'],
    [(59 * 60 + 29) * 1000, '59 menit lalu', '59 min ago'],
    [(59 * 60 + 30) * 1000, '1 jam lalu', '1 h ago'], // rounds the rounded minutes
    [90 * 60_000, '2 jam lalu', '2 h ago'],
    [(23 * 60 + 29) * 60_000, '23 jam lalu', '23 h ago'],
    [(23 * 60 + 30) * 60_000, '1 hari lalu', '1 d ago'],
    [36 * 3_600_000, '2 hari lalu', '2 d ago'],
  ])('%s ms ago', (elapsed, id, en) => {
    i18n.set('id');
    expect(ago(now - elapsed, now)).toBe(id);
    i18n.set('en');
    expect(ago(now - elapsed, now)).toBe(en);
  });
});
