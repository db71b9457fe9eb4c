import { afterEach, describe, expect, it, vi } from 'vitest';
import { configJson, defaultTarget, liveWhere, miniatureHasQr, withBackgroundRev } from '../src/lib/liveSetup';
import { JobDock, MAX_CARDS, SETTLE_MS, downloadFile } from '../src/lib/jobDock.svelte';
import type { Job, LiveConfig, LiveDisplay, LiveStatus } from '../src/lib/types';

const LOOK: LiveConfig = {
  title: '', subtitle: '', qrSource: 'drive', customUrl: '', caption: '',
  theme: 'ivory', density: 'standard', spotlight: true, backgroundRev: 0,
};
const display = (index: number, hostsMain: boolean): LiveDisplay => ({
  index, name: `D${index}`, width: 1920, height: 1080, hostsMain,
});
const status = (eventId: string | null): LiveStatus => ({ eventId, eventName: 'A', config: LOOK, qrUrl: '' });

describe('live setup rules', () => {
  it('writes a look in the record order, whatever order it came in', () => {
    const { backgroundRev, title, ...rest } = LOOK;
    const shuffled = { backgroundRev, ...rest, theme: 'sage', title } as LiveConfig;
    expect(configJson(shuffled)).toBe(
      '{"title":"","subtitle":"","qrSource":"drive","customUrl":"","caption":"","theme":"sage","density":"standard","spotlight":true,"backgroundRev":0}',
    );
    expect(withBackgroundRev(configJson(LOOK), 1765000000000)).toBe(configJson({ ...LOOK, backgroundRev: 1765000000000 }));
  });

  it('sends a new screen to the first display without the console', () => {
    expect(defaultTarget([])).toBeNull();
    expect(defaultTarget([display(0, true)])).toBeNull();
    expect(defaultTarget([display(0, true), display(1, false), display(2, false)])).toBe(1);
    expect(defaultTarget([display(0, false), display(1, true)])).toBe(0);
  });

  it('tells this event from another, the photos without an event included', () => {
    expect(liveWhere(null, null)).toBe('off');
    expect(liveWhere(status(null), null)).toBe('here');
    expect(liveWhere(status('ev-1'), 'ev-1')).toBe('here');
    expect(liveWhere(status('ev-1'), null)).toBe('elsewhere');
    expect(liveWhere(status(null), 'ev-1')).toBe('elsewhere');
  });

  it('shows a QR in the miniature only when the source has a link', () => {
    expect(miniatureHasQr(null, 'https://x.y')).toBe(false);
    expect(miniatureHasQr(LOOK, '')).toBe(false);
    expect(miniatureHasQr(LOOK, 'https://x.y')).toBe(true);
    expect(miniatureHasQr({ ...LOOK, qrSource: 'custom', customUrl: '  ' }, 'https://x.y')).toBe(false);
    expect(miniatureHasQr({ ...LOOK, qrSource: 'custom', customUrl: 'x' }, '')).toBe(true);
    expect(miniatureHasQr({ ...LOOK, qrSource: 'off', customUrl: 'https://a.b' }, 'https://x.y')).toBe(false);
  });
});

const job = (id: string, over: Partial<Job> = {}) =>
  ({ id, state: 'queued', createdAtMs: Number(id.replace(/\D/g, '')) || 0, ...over }) as Job;

describe('job dock', () => {
  afterEach(() => vi.useRealTimers());

  it('shows only new, undismissed, uncanceled jobs, newest first', () => {
    const dock = new JobDock([job('j1', { state: 'failed' }), job('j2')]);
    const all = [job('j3'), job('j1', { state: 'failed' }), job('j7'), job('j5', { state: 'canceled' }), job('j6'), job('j4'), job('j8')];
    const shown = dock.jobs(all);
    expect(shown.map((j) => j.id)).toEqual(['j8', 'j7', 'j6', 'j4', 'j3']);
    expect(shown.length - MAX_CARDS).toBe(2);
    dock.dismiss('j7');
    expect(dock.jobs(all).map((j) => j.id)).toEqual(['j8', 'j6', 'j4', 'j3']);
  });

  it('lets a completed card go after its stay, later while held; a failure stays', () => {
    vi.useFakeTimers();
    const dock = new JobDock([]);
    const done = job('j1', { state: 'completed' });
    const failed = job('j2', { state: 'failed' });
    dock.watch([done, failed]);
    dock.hold('j1', true);
    vi.advanceTimersByTime(SETTLE_MS);
    expect(dock.dismissed.has('j1')).toBe(false);
    dock.hold('j1', false);
    dock.watch([done]); // a later snapshot does not restart the stay
    vi.advanceTimersByTime(SETTLE_MS);
    expect(dock.dismissed.has('j1')).toBe(true);
    vi.advanceTimersByTime(10 * SETTLE_MS);
    expect(dock.dismissed.has('j2')).toBe(false);
  });

  it('keeps the copies count within 1 to 20', () => {
    const dock = new JobDock([]);
    expect(dock.count('j1')).toBe(1);
    dock.setCount('j1', 0);
    expect(dock.count('j1')).toBe(1);
    dock.setCount('j1', 25);
    expect(dock.count('j1')).toBe(20);
  });

  it('names a download by the job and its type', () => {
    expect(downloadFile('0123456789abcdef', '')).toEqual({ name: 'kestrova-01234567.jpg', type: 'image/jpeg' });
    expect(downloadFile('0123456789abcdef', 'image/png').name).toBe('kestrova-01234567.png');
    expect(downloadFile('0123456789abcdef', 'image/webp').name).toBe('kestrova-01234567.webp');
    expect(downloadFile('0123456789abcdef', 'image/heic').name).toBe('kestrova-01234567.jpg');
  });
});
