import { i18n, t } from './i18n.svelte';
import type { Geometry } from './types';

/** The locale tag of dates and clocks for the console's language. */
export function localeTag(): string {
  return i18n.locale === 'en' ? 'en-GB' : 'id-ID';
}

/** Millimetres with exactly one decimal; a tie goes to the larger value. */
export function mm(value: number): string {
  // Scale in integers first so that 0.05 steps that binary floats store a
  // hair low (1.05 → 1.0499…) still round up.
  const tenths = Math.round(Number((value * 10).toPrecision(12)));
  return (tenths / 10).toFixed(1);
}

export function sheet(g: Geometry): string {
  return `${mm(g.sheetWMm)} x ${mm(g.sheetHMm)} mm`;
}

export function printable(g: Geometry): string {
  return `${mm(g.printableWMm)} x ${mm(g.printableHMm)} mm`;
}

export function dpi(g: Geometry): string {
  return g.dpiX === g.dpiY ? `${g.dpiX} dpi` : `${g.dpiX} x ${g.dpiY} dpi`;
}

export function bytes(count: number): string {
  if (count < 1024) return `${count} B`;
  if (count < 1048576) return `${Math.round(count / 1024)} KB`;
  return `${(Math.round((count * 10) / 1048576) / 10).toFixed(1)} MB`;
}

// Building a date formatter costs far more than using one, and rows format
// their times on every snapshot: keep one per locale and style.
const formatters = new Map<string, Intl.DateTimeFormat>();

function parts(ms: number, style: string, options: Intl.DateTimeFormatOptions): string {
  const locale = localeTag();
  const key = `${locale} ${style}`;
  let formatter = formatters.get(key);
  if (formatter === undefined) {
    formatter = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, formatter);
  }
  return formatter.format(new Date(ms));
}

export function clock(ms: number): string {
  return parts(ms, 'clock', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
}

export function timeOfDay(ms: number): string {
  return parts(ms, 'timeOfDay', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

export function date(ms: number): string {
  return parts(ms, 'date', { day: '2-digit', month: 'short', year: 'numeric' });
}

export function dateTime(ms: number): string {
  return parts(ms, 'dateTime', {
    day: '2-digit',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  });
}

/** Halves round up, each step rounding the rounded value of the one before. */
export function ago(ms: number, now: number = Date.now()): string {
  const seconds = Math.max(0, Math.round((now - ms) / 1000));
  if (seconds < 60) return t('time.now');
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return t('time.minutes', { count: minutes });
  const hours = Math.round(minutes / 60);
  if (hours < 24) return t('time.hours', { count: hours });
  return t('time.days', { count: Math.round(hours / 24) });
}
