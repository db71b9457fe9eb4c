import { describe, expect, it } from 'vitest';
import {
  base64Bytes,
  clampPage,
  columnCount,
  currentState,
  downloadName,
  pageCount,
  pageOf,
  pageSizeFor,
  stepCopies,
  tidyToast,
} from '../src/lib/gallery';
import { i18n } from '../src/lib/i18n.svelte';
import type { Job } from '../src/lib/types';

describe('gallery paging', () => {
  it('keeps whole rows and the photo in view across a resize', () => {
    expect(pageSizeFor(5)).toBe(15);
    expect(pageSizeFor(2)).toBe(10);
    // Page 3 of 15-photo pages starts at index 30; at 7 columns (21 a page)
    // that photo is on page 2 (indexes 21 to 41).
    expect(pageOf(30, pageSizeFor(7))).toBe(2);
    expect(pageCount(0, 15)).toBe(1);
    expect(pageCount(31, 15)).toBe(3);
    expect(clampPage(9, 3)).toBe(3);
    expect(clampPage(0, 3)).toBe(1);
    expect(columnCount('180px 180px 180px 180px 180px')).toBe(5);
    expect(columnCount('none')).toBe(1);
  });

  it('words the tidy report and names downloads', () => {
    i18n.set('id');
    const quiet = tidyToast({ moved: 2, failed: 0, skippedBusy: 0, root: '/home/op/Kestrova' });
    expect(quiet.tone).toBe('ok');
    expect(quiet.text).not.toContain(' · ');
    const loud = tidyToast({ moved: 0, failed: 1, skippedBusy: 3, root: '/r' });
    expect(loud.tone).toBe('warn');
    expect(loud.text.split(' · ')).toHaveLength(3);
    expect(downloadName('0123456789abcdef', 'image/png')).toBe('kestrova-01234567.png');
    expect(downloadName('0123456789abcdef', '')).toBe('kestrova-01234567.jpg');
    expect(downloadName('0123456789abcdef', 'image/webp')).toBe('kestrova-01234567.webp');
    expect([stepCopies(1, -1), stepCopies(20, 1), stepCopies(3, 1)]).toEqual([1, 20, 4]);
    expect(Array.from(base64Bytes('AAEC/w=='))).toEqual([0, 1, 2, 255]);
  });
});

describe('the photo dialog\'s state', () => {
  const item = { jobId: 'a', state: 'rendering' } as const;
  it.each([
    ['follows the snapshot while the job is in it', [{ id: 'a', state: 'completed' }], 'completed'],
    ['keeps the listed state once the job left the snapshot', [{ id: 'b', state: 'failed' }], 'rendering'],
  ] as const)('%s', (_, jobs, state) => {
    expect(currentState(item, jobs as unknown as Job[])).toBe(state);
  });
});
