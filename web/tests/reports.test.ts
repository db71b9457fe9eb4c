import { describe, expect, it } from 'vitest';
import { PageCache, chartLines, dayLabel, rowTotal, totalPages } from '../src/lib/reports';
import type { PrintReports, ReportRow } from '../src/lib/types';

function row(id: string, counts: Partial<ReportRow> = {}): ReportRow {
  return {
    id,
    startedAtMs: 0,
    endedAtMs: null,
    day: id,
    status: 'daily',
    completed: 0,
    failed: 0,
    canceled: 0,
    unknown: 0,
    pending: 0,
    spooled: 0,
    stored: 0,
    ...counts,
  };
}

function reports(totalRows: number): PrintReports {
  const r = row('x');
  return {
    currentSessionId: 's',
    today: { day: '', completed: 0, spooled: 0, failed: 0, canceled: 0, unknown: 0, pending: 0, stored: 0, mainCompleted: 0, secondCompleted: 0 },
    current: r,
    rows: [],
    totalRows,
    page: 1,
    pageSize: 20,
  };
}

describe('report page cache', () => {
  it('serves a page for 15 s and drops the first stored beyond eight', () => {
    const cache = new PageCache();
    for (let p = 1; p <= 8; p++) cache.put(`sessions:${p}`, reports(p), 1000);
    cache.put('sessions:1', reports(99), 2000); // stored again: keeps its place
    cache.put('daily:1', reports(0), 2000);
    expect(cache.size).toBe(8);
    expect(cache.fresh('sessions:1', 2000)).toBeUndefined();
    expect(cache.fresh('sessions:2', 2000)?.data.totalRows).toBe(2);
    expect(cache.fresh('sessions:2', 1000 + 14_999)).toBeDefined();
    expect(cache.fresh('sessions:2', 1000 + 15_000)).toBeUndefined();
    cache.clear();
    expect(cache.size).toBe(0);
  });
});

describe('report arithmetic', () => {
  it('counts pages of 20, at least one', () => {
    expect(totalPages(null)).toBe(1);
    expect(totalPages(reports(0))).toBe(1);
    expect(totalPages(reports(40))).toBe(2);
    expect(totalPages(reports(41))).toBe(3);
  });

  it('charts up to seven days against the largest total, stored sheets left out', () => {
    const rows = Array.from({ length: 9 }, (_, i) => row(`d${i}`, { completed: i }));
    rows[0] = row('d0', { stored: 5 });
    rows[1] = row('d1', { completed: 2, spooled: 1, failed: 1, canceled: 1, unknown: 1, pending: 2 });
    const lines = chartLines(rows);
    expect(lines).toHaveLength(7);
    expect(lines[0].total).toBe(0);
    expect(lines[0].segments).toEqual([0, 0, 0, 0, 0]);
    expect(rowTotal(rows[1])).toBe(8);
    expect(lines[1].segments).toEqual([25, 12.5, 12.5, 12.5, 37.5]);
    expect(chartLines([row('a', { stored: 3 })])[0].segments).toEqual([0, 0, 0, 0, 0]);
  });

  it('labels days read at local noon and keeps a text that is no date', () => {
    expect(dayLabel('2025-03-05', 'en-US')).toBe('Mar 5, 2025');
    expect(dayLabel('2025-03-05', 'id-ID')).toBe('5 Mar 2025');
    expect(dayLabel('2024-02-30', 'en-US')).toBe('2024-02-30');
    expect(dayLabel('kemarin', 'en-US')).toBe('kemarin');
  });
});
