import { describe, expect, it } from 'vitest';
import { LiveShow, QUIET_MS, SLIDE_MS, SPOTLIGHT_MS, type EventRef } from '../src/live/show.svelte';
import type { GalleryItem } from '../src/lib/types';
import { item, photos } from './galleryItems';

function rig(first: GalleryItem[] = photos(30, 1)) {
  let now = 100_000;
  let event: EventRef = { key: 'ev', eventId: 'ev' };
  let answer: () => Promise<GalleryItem[]> = async () => first;
  const kept: ReadonlySet<string>[] = [];
  const calls: (string | null)[] = [];
  const show = new LiveShow({
    current: () => event,
    list: (id) => {
      calls.push(id);
      return answer();
    },
    keep: (ids) => kept.push(ids),
    now: () => now,
  });
  // 1000 × 1000 box, square photos, six wanted: a 3 × 3 grid when there are nine photos.
  show.box = { width: 1000, height: 1000 };
  show.density = 'airy';
  return {
    show,
    kept,
    calls,
    tick: (ms: number) => (now += ms),
    get now() {
      return now;
    },
    answer: (fn: () => Promise<GalleryItem[]>) => (answer = fn),
    list: (items: GalleryItem[]) => (answer = async () => items),
    moveTo: (e: EventRef) => (event = e),
  };
}

const marks = (show: LiveShow) => show.wall.map((id) => show.entrances.get(id));

describe('applying lists', () => {
  it('fills a fresh wall with the newest photos and spotlights the newest', async () => {
    const r = rig();
    await r.show.reload();
    expect(r.show.layout.capacity).toBe(9);
    expect(r.show.wall).toEqual(photos(30, 22).map((i) => i.jobId));
    expect(new Set(marks(r.show))).toEqual(new Set(['initial']));
    expect(r.show.spotlight).toMatchObject({ id: 'p30', fresh: false, holdUntil: 0 });
    expect(r.calls).toEqual(['ev']);
  });

  it('lands arrivals on the wall and spotlights the newest of them', async () => {
    const r = rig();
    await r.show.reload();
    r.list(photos(32, 1));
    r.tick(500);
    await r.show.reload();
    expect(r.show.wall).toEqual(photos(32, 24).map((i) => i.jobId));
    expect(marks(r.show)).toEqual(['arrival', 'arrival', ...Array(7).fill('initial')]);
    expect(r.show.spotlight).toEqual({ id: 'p32', fresh: true, shownAt: r.now, holdUntil: r.now + SPOTLIGHT_MS });
  });

  it('lets an arrival among 500 photos touch one tile and the slots, not the whole wall', async () => {
    const r = rig(photos(500, 1));
    await r.show.reload();
    const wall = r.show.wall;
    const layout = r.show.layout;
    r.list(photos(501, 1));
    await r.show.reload();
    // Tiles are keyed by photo: one comes on, the last goes, the rest keep
    // their tiles in the same order (they glide one slot on).
    const added = r.show.wall.filter((id) => !wall.includes(id));
    const gone = wall.filter((id) => !r.show.wall.includes(id));
    expect(added).toEqual(['p501']);
    expect(gone).toEqual([wall.at(-1)]);
    expect(r.show.wall.slice(1)).toEqual(wall.slice(0, -1));
    expect(marks(r.show)).toEqual(['arrival', ...Array(wall.length - 1).fill('initial')]);
    // The grid is the same: the layout the tiles are drawn from stays the same object.
    expect(r.show.layout).toBe(layout);
  });

  it('does not spotlight arrivals when the spotlight is off', async () => {
    const r = rig();
    r.show.spotlightOn = false;
    await r.show.reload();
    r.list(photos(31, 1));
    await r.show.reload();
    expect(r.show.wall[0]).toBe('p31');
    expect(r.show.spotlight.id).toBe('p30');
  });

  it('closes the gap of a deleted photo and drops it from the spotlight and the cache', async () => {
    const r = rig();
    await r.show.reload();
    r.list(photos(30, 1).filter((i) => i.jobId !== 'p30' && i.jobId !== 'p27'));
    r.tick(10);
    await r.show.reload();
    expect(r.show.wall).toEqual(['p29', 'p28', 'p26', 'p25', 'p24', 'p23', 'p22', 'p21', 'p20']);
    expect(r.show.entrances.get('p21')).toBe('swap');
    expect(r.show.entrances.get('p20')).toBe('swap');
    expect(r.show.entrances.get('p29')).toBe('initial');
    expect(r.show.spotlight).toMatchObject({ id: 'p29', fresh: false, shownAt: r.now });
    expect(r.kept.at(-1)?.has('p30')).toBe(false);
  });

  it('keeps only photos whose file is there', async () => {
    const r = rig([item(3), item(2, { fileAvailable: false }), item(1)]);
    await r.show.reload();
    expect(r.show.items.map((i) => i.jobId)).toEqual(['p3', 'p1']);
  });

  it('keeps the last good wall when a load fails', async () => {
    const r = rig();
    await r.show.reload();
    r.answer(() => Promise.reject('gagal'));
    await r.show.reload();
    expect(r.show.wall).toHaveLength(9);
    expect(r.show.loaded).toBe(true);
  });

  it('drops a list of the event the screen just left, and starts the new event afresh', async () => {
    const r = rig();
    await r.show.reload();
    let release!: (items: GalleryItem[]) => void;
    r.answer(() => new Promise((resolve) => (release = resolve)));
    const running = r.show.reload();
    void r.show.reload(); // a second change while the first load runs: one more pass, not two loads
    r.moveTo({ key: '', eventId: null });
    r.list([item(90, { eventId: null }), item(91, { eventId: null })]);
    release(photos(40, 1));
    await running;
    expect(r.calls).toEqual(['ev', 'ev', null]);
    expect(r.show.loadedFor).toBe('');
    expect(r.show.wall).toEqual(['p90', 'p91']);
    expect(new Set(marks(r.show))).toEqual(new Set(['initial']));
  });

  it('loads nothing while no event is on screen', async () => {
    const r = rig();
    r.moveTo({ key: null, eventId: null });
    await r.show.reload();
    expect(r.calls).toEqual([]);
    expect(r.show.loaded).toBe(false);
  });
});

describe('capacity', () => {
  it('lays the wall out again when the density changes', async () => {
    const r = rig();
    await r.show.reload();
    r.show.density = 'dense';
    r.show.fitCapacity();
    expect(r.show.wall.length).toBe(r.show.layout.capacity);
    expect(r.show.wall.length).toBeGreaterThan(9);
    expect(r.show.entrances.get('p30')).toBe('initial');
    expect(r.show.entrances.get(r.show.wall.at(-1)!)).toBe('swap');
  });

  it('starts afresh when the list came before the box was measured', async () => {
    const r = rig();
    r.show.box = { width: 0, height: 0 };
    await r.show.reload();
    expect(r.show.wall).toEqual(['p30']);
    r.show.box = { width: 1000, height: 1000 };
    r.show.fitCapacity();
    expect(r.show.wall).toHaveLength(9);
    expect(new Set(marks(r.show))).toEqual(new Set(['initial']));
  });

  it('shows an empty event without a spotlight; its first photos arrive', async () => {
    const r = rig([]);
    await r.show.reload();
    expect(r.show.wall).toEqual([]);
    expect(r.show.spotlight.id).toBeNull();
    r.list(photos(2, 1));
    await r.show.reload();
    // The first photos of an empty event are arrivals.
    expect(marks(r.show)).toEqual(['arrival', 'arrival']);
  });
});

describe('resurfacing', () => {
  it('brings older photos back after a quiet spell, never twice into the same slot', async () => {
    const r = rig();
    await r.show.reload();
    // The screen starts with no arrival: the first tick already resurfaces.
    const slots: number[] = [];
    for (let i = 0; i < 3; i += 1) {
      const before = [...r.show.wall];
      r.show.resurface(() => 0.5);
      const slot = r.show.wall.findIndex((id, k) => id !== before[k]);
      slots.push(slot);
      expect(r.show.entrances.get(r.show.wall[slot])).toBe('swap');
    }
    expect(slots).toEqual([4, 5, 4]);
    // Off-wall photos come newest first: p21, then p20, then p19.
    expect(r.show.wall.slice(4, 6)).toEqual(['p19', 'p20']);
  });

  it('waits after an arrival and does nothing when every photo fits', async () => {
    const r = rig();
    await r.show.reload();
    r.list(photos(31, 1));
    await r.show.reload();
    const wall = [...r.show.wall];
    r.tick(QUIET_MS - 1);
    r.show.resurface(() => 0);
    expect(r.show.wall).toEqual(wall);
    r.tick(1);
    r.show.resurface(() => 0);
    expect(r.show.wall).not.toEqual(wall);

    const small = rig(photos(5, 1));
    await small.show.reload();
    small.show.resurface(() => 0);
    expect(small.show.wall).toEqual(['p5', 'p4', 'p3', 'p2', 'p1']);
  });
});

describe('spotlight and slideshow', () => {
  it('holds an arrival, then shows off-wall photos in turn', async () => {
    const r = rig();
    await r.show.reload();
    r.list(photos(31, 1));
    await r.show.reload();
    r.tick(SPOTLIGHT_MS - 1);
    r.show.slide();
    expect(r.show.spotlight).toMatchObject({ id: 'p31', fresh: true });
    r.tick(1);
    r.show.slide();
    // Off the wall: p22 … p1; the cursor moves one step from 0.
    expect(r.show.spotlight).toMatchObject({ id: 'p21', fresh: false, shownAt: r.now });
    r.tick(SLIDE_MS - 1);
    r.show.slide();
    expect(r.show.spotlight.id).toBe('p21');
    r.tick(1);
    r.show.slide();
    expect(r.show.spotlight.id).toBe('p20');
  });

  it('cycles through every photo when all are on the wall, skipping the one shown', async () => {
    const r = rig(photos(3, 1));
    await r.show.reload();
    expect(r.show.spotlight.id).toBe('p3');
    const seen: (string | null)[] = [];
    for (let i = 0; i < 4; i += 1) {
      r.tick(SLIDE_MS);
      r.show.slide();
      seen.push(r.show.spotlight.id);
    }
    expect(seen).toEqual(['p2', 'p1', 'p3', 'p2']);
  });
});
