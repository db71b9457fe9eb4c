import { afterEach, describe, expect, it, vi } from 'vitest';
import { FRESH_MS, GalleryScreen } from '../src/lib/galleryScreen.svelte';
import { i18n, t } from '../src/lib/i18n.svelte';
import type { GalleryEvent, GalleryItem, Job } from '../src/lib/types';
import { item, photos } from './galleryItems';

const event = (id: string | null, over: Partial<GalleryEvent> = {}): GalleryEvent => ({
  eventId: id,
  eventName: id ?? 'Tanpa Event',
  photoCount: 0,
  latestAtMs: 0,
  driveEnabled: false,
  shareUrl: '',
  ...over,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function rig() {
  const calls: (string | null | 'events')[] = [];
  let items: (eventId: string | null) => Promise<GalleryItem[]> = async () => photos(30, 1);
  let events: () => Promise<GalleryEvent[]> = async () => [event('ev', { photoCount: 30 }), event('other', { photoCount: 2 })];
  const gallery = new GalleryScreen({
    listEvents: () => {
      calls.push('events');
      return events();
    },
    listItems: (id) => {
      calls.push(id);
      return items(id);
    },
  });
  return {
    gallery,
    calls,
    items: (fn: (eventId: string | null) => Promise<GalleryItem[]>) => (items = fn),
    list: (make: () => GalleryItem[]) => (items = async () => make()),
    events: (fn: () => Promise<GalleryEvent[]>) => (events = fn),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.useRealTimers();
});

describe('loading', () => {
  it('lists the events, and shows a failure without its "Error:" prefix or with the screen\'s own text', async () => {
    i18n.set('id');
    const r = rig();
    await r.gallery.loadEvents();
    expect(r.gallery.events.map((e) => e.eventId)).toEqual(['ev', 'other']);
    expect(r.gallery.totalPhotos).toBe(32);
    expect(r.gallery.loading).toBe(false);

    for (const [thrown, shown] of [
      [new Error('disk penuh'), 'disk penuh'],
      ['', t('gallery.loadFailed')],
    ] as const) {
      r.events(() => Promise.reject(thrown));
      await r.gallery.loadEvents();
      expect(r.gallery.error).toBe(shown);
    }
    r.items(() => Promise.reject(''));
    await r.gallery.openEvent(event('ev'));
    expect(r.gallery.error).toBe(t('gallery.eventLoadFailed'));
  });

  it('drops the answer for an event left before it came', async () => {
    const r = rig();
    const slow = deferred<GalleryItem[]>();
    r.items((id) => (id === 'ev' ? slow.promise : Promise.resolve([item(90, { eventId: 'other' })])));
    const first = r.gallery.openEvent(event('ev'));
    await r.gallery.openEvent(event('other'));
    slow.resolve(photos(30, 1));
    await first;
    expect(r.gallery.selectedEvent?.eventId).toBe('other');
    expect(r.gallery.items.map((i) => i.jobId)).toEqual(['p90']);

    // Back to the events while a list is on its way: the list is not applied.
    const late = deferred<GalleryItem[]>();
    r.items(() => late.promise);
    const opening = r.gallery.openEvent(event('ev'));
    r.gallery.back();
    late.resolve(photos(3, 1));
    await opening;
    expect(r.gallery.selectedEvent).toBeNull();
    expect(r.gallery.items).toEqual([]);
  });

  it('keeps the open event in step after its Drive settings changed', async () => {
    const r = rig();
    await r.gallery.openEvent(event('ev'));
    r.events(async () => [event('ev', { driveEnabled: true, shareUrl: 'https://x' })]);
    await r.gallery.refreshSelectedEvent();
    expect(r.gallery.selectedEvent).toMatchObject({ eventId: 'ev', driveEnabled: true });
  });
});

describe('live sync', () => {
  it('reads again when galleryRev moves, one pass at a time, with one more pass for a change meanwhile', async () => {
    const r = rig();
    await r.gallery.loadEvents();
    r.calls.length = 0;
    r.gallery.revision(4); // the revision the lists were read at
    r.gallery.revision(4);
    await settle();
    expect(r.calls).toEqual([]);

    await r.gallery.openEvent(event('ev'));
    r.calls.length = 0;
    const answers = [deferred<GalleryItem[]>(), deferred<GalleryItem[]>()];
    let n = 0;
    r.items(() => answers[n++].promise);
    r.gallery.revision(5);
    await settle();
    r.gallery.revision(6);
    r.gallery.revision(7);
    await settle();
    expect(r.calls).toEqual(['ev']); // never two at once
    answers[0].resolve(photos(31, 1));
    await settle();
    expect(r.calls).toEqual(['ev', 'ev']); // one rerun for both changes
    answers[1].resolve(photos(33, 1));
    await settle();
    expect(r.gallery.items.map((i) => i.jobId).slice(0, 3)).toEqual(['p33', 'p32', 'p31']);
    expect(r.calls).toHaveLength(2);
  });

  it('reads the events while none is open, and stops after the screen is gone', async () => {
    const r = rig();
    r.gallery.revision(1);
    r.gallery.revision(2);
    await settle();
    expect(r.calls).toEqual(['events']);
    r.gallery.destroy();
    r.gallery.revision(3);
    await settle();
    expect(r.calls).toEqual(['events']);
  });
});

describe('fresh photos and arrivals', () => {
  it('marks arrivals after the first list for a while, and counts those off the page shown', async () => {
    vi.useFakeTimers();
    const r = rig();
    await r.gallery.openEvent(event('ev'));
    expect(r.gallery.freshIds.size).toBe(0);
    // Page 2 of 15: the arrivals sit on page 1.
    r.gallery.goToPage(2);
    r.list(() => photos(32, 1));
    await r.gallery.sync();
    expect([...r.gallery.freshIds]).toEqual(['p32', 'p31']);
    expect(r.gallery.freshOffPage).toBe(2);
    r.gallery.goToPage(1);
    expect(r.gallery.freshOffPage).toBe(0);
    vi.advanceTimersByTime(FRESH_MS);
    expect(r.gallery.freshIds.size).toBe(0);
  });

  it('applies only what changed: with 500 photos an arrival adds one new object and keeps the rest', async () => {
    const r = rig();
    r.list(() => photos(500, 1));
    await r.gallery.openEvent(event('ev'));
    const before = r.gallery.items;
    const shownBefore = r.gallery.shown;

    // The same list again changes nothing: the list itself is not replaced.
    await r.gallery.sync();
    expect(r.gallery.items).toBe(before);
    expect(r.gallery.shown.every((i, k) => i === shownBefore[k])).toBe(true);

    r.list(() => [item(501), ...photos(500, 1)]);
    await r.gallery.sync();
    const old = new Map(before.map((i) => [i.jobId, i]));
    const touched = r.gallery.items.filter((i) => old.get(i.jobId) !== i).map((i) => i.jobId);
    expect(touched).toEqual(['p501']);
    expect(r.gallery.items).toHaveLength(501);
    // The page shown holds the new tile and 14 it already had, the very same objects.
    expect(r.gallery.shown.filter((i) => !shownBefore.includes(i)).map((i) => i.jobId)).toEqual(['p501']);

    // A photo whose record changed is the one replaced.
    r.list(() => [item(501), item(500, { copiesPrinted: 3 }), ...photos(499, 1)]);
    const kept = r.gallery.items;
    await r.gallery.sync();
    expect(r.gallery.items.filter((i, k) => i !== kept[k]).map((i) => i.jobId)).toEqual(['p500']);
  });
});

describe('paging', () => {
  it('follows the first photo shown across a column change and stays within the pages', async () => {
    const r = rig();
    r.list(() => photos(60, 1));
    await r.gallery.openEvent(event('ev'));
    expect([r.gallery.pageSize, r.gallery.pages]).toEqual([15, 4]);
    r.gallery.goToPage(3); // starts at index 30
    r.gallery.setColumns(7); // 21 a page: index 30 is on page 2
    expect([r.gallery.page, r.gallery.pages]).toEqual([2, 3]);
    r.gallery.goToPage(9);
    expect(r.gallery.page).toBe(3);
    // Photos deleted elsewhere: the page shown is still one that exists.
    r.list(() => photos(10, 1));
    await r.gallery.sync();
    expect([r.gallery.page, r.gallery.pages]).toEqual([1, 1]);
  });
});

describe('opening a photo from a job', () => {
  const job = (over: Partial<Job>) => ({ id: 'x', reprintOf: null, eventId: 'ev', eventName: 'Event', createdAtMs: 5, ...over }) as Job;

  it.each([
    ['a photo shown', 'p3', [], 'p3', []],
    ["a reprint's original", 'r1', [job({ id: 'r1', reprintOf: 'p2' })], 'p2', []],
    ['a photo of an event not open', 'q1', [job({ id: 'q1', eventId: 'other' })], 'q1', ['other']],
    ['a photo of an event not listed', 'z1', [job({ id: 'z1', eventId: 'new', eventName: 'Baru' })], 'z1', ['new']],
  ] as const)('finds %s', async (_, jobId, jobs, found, asked) => {
    const r = rig();
    r.items(async (id) => (id === 'ev' ? photos(3, 1) : [item(1, { jobId, eventId: id })]));
    await r.gallery.loadEvents();
    await r.gallery.openEvent(event('ev'));
    r.calls.length = 0;
    const photo = await r.gallery.findPhoto(jobId, jobs as unknown as Job[]);
    expect(photo?.jobId).toBe(found);
    expect(r.calls).toEqual(asked);
    if (jobId === 'z1') expect(r.gallery.selectedEvent).toMatchObject({ eventId: 'new', eventName: 'Baru', latestAtMs: 5 });
  });

  it('answers null when the photo is gone', async () => {
    const r = rig();
    expect(await r.gallery.findPhoto('nowhere', [])).toBeNull();
    expect(r.gallery.selectedEvent).toMatchObject({ eventId: null, eventName: 'Tanpa Event' });
  });
});
