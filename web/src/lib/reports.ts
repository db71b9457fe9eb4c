// The Reports screen's arithmetic and its page cache, kept apart from the
// component so that they can be checked on their own.
import type { PrintReports, ReportRow, ReportView } from './types';

export const PAGE_SIZE = 20;
/** A page fetched less than this long ago is shown again without asking. */
export const CACHE_FRESH_MS = 15_000;
export const REFRESH_MS = 15_000;
const CACHE_ENTRIES = 8;
export const CHART_DAYS = 7;

export interface CachedPage {
  data: PrintReports;
  at: number;
}

export function cacheKey(view: ReportView, page: number): string {
  return `${view}:${page}`;
}

/**
 * The last pages fetched, at most eight; the first one stored leaves first,
 * and storing a page again keeps its place.
 */
export class PageCache {
  #entries = new Map<string, CachedPage>();

  get size(): number {
    return this.#entries.size;
  }

  /** The page when it was fetched less than 15 s before `now`. */
  fresh(key: string, now: number): CachedPage | undefined {
    const hit = this.#entries.get(key);
    return hit && now - hit.at < CACHE_FRESH_MS ? hit : undefined;
  }

  put(key: string, data: PrintReports, at: number): void {
    this.#entries.set(key, { data, at });
    if (this.#entries.size > CACHE_ENTRIES) {
      const first = this.#entries.keys().next().value;
      if (first !== undefined) this.#entries.delete(first);
    }
  }

  clear(): void {
    this.#entries.clear();
  }
}

export function totalPages(data: PrintReports | null): number {
  const rows = data?.totalRows ?? 0;
  return Math.max(1, Math.ceil(rows / PAGE_SIZE));
}

/** The sheets a chart line stands for; sheets only stored are not printing. */
export function rowTotal(r: ReportRow): number {
  return r.completed + r.failed + r.canceled + r.unknown + r.spooled + r.pending;
}

export interface ChartLine {
  row: ReportRow;
  total: number;
  /** Widths in percent of the chart maximum, in the order completed, spooled, failed, canceled, unknown + pending. */
  segments: [number, number, number, number, number];
}

/** The chart of the newest (up to) seven days of a page. */
export function chartLines(rows: ReportRow[]): ChartLine[] {
  const shown = rows.slice(0, CHART_DAYS);
  const max = Math.max(1, ...shown.map(rowTotal));
  const pct = (v: number) => (v / max) * 100;
  return shown.map((row) => ({
    row,
    total: rowTotal(row),
    segments: [
      pct(row.completed),
      pct(row.spooled),
      pct(row.failed),
      pct(row.canceled),
      pct(row.unknown + row.pending),
    ],
  }));
}

/** The display locale of the screen's numbers and dates. */
export function reportLocale(language: 'id' | 'en'): string {
  return language === 'id' ? 'id-ID' : 'en-US';
}

/** A "%Y-%m-%d" day read at local noon, or the text itself when it is no date. */
export function dayLabel(day: string, locale: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return day;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
  if (Number.isNaN(d.getTime()) || d.getMonth() !== Number(m[2]) - 1) return day;
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' }).format(d);
}

export function fullDateTime(ms: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(new Date(ms));
}

export function hourMinute(ms: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(ms));
}
