// What the live screen shows, as state that the page draws: the event's
// photos, the ids in the wall's slots with how each came on, the spotlight
// and slideshow, and the resurfacing of older photos on a quiet wall. Time and
// chance come in as arguments, so every rule here can be followed step by step.
import type { GalleryItem, LiveDensity } from '../lib/types';
import { DENSITY_TARGET, dominantAspect, fitWall, nextResurfaced, type WallLayout } from './wall';

export const SPOTLIGHT_MS = 9000;
export const SLIDE_MS = 7000;
export const QUIET_MS = 20000;
export const RESURFACE_MS = 6500;
export const SLIDE_TICK_MS = 1000;

export type Entrance = 'initial' | 'arrival' | 'swap';

export interface Spotlight {
  id: string | null;
  /** A new arrival, shown with its badge. */
  fresh: boolean;
  shownAt: number;
  holdUntil: number;
}

/** The live status's event as the page follows it; `key` null while nothing is on screen. */
export interface EventRef {
  key: string | null;
  eventId: string | null;
}

export interface ShowSource {
  current(): EventRef;
  list(eventId: string | null): Promise<GalleryItem[]>;
  /** Called with the ids of every applied list, for the picture cache. */
  keep?(ids: ReadonlySet<string>): void;
  now?(): number;
}

function sameLayout(a: WallLayout, b: WallLayout): boolean {
  return (Object.keys(a) as (keyof WallLayout)[]).every((k) => a[k] === b[k]);
}

export class LiveShow {
  items = $state.raw<GalleryItem[]>([]);
  /** The event key of `items`; null before the first list. */
  loadedFor = $state<string | null>(null);
  loaded = $state(false);
  wall = $state.raw<string[]>([]);
  entrances = $state.raw<ReadonlyMap<string, Entrance>>(new Map());
  spotlight = $state.raw<Spotlight>({ id: null, fresh: false, shownAt: 0, holdUntil: 0 });

  box = $state.raw({ width: 0, height: 0 });
  density = $state<LiveDensity>('standard');
  /** Whether a new arrival takes the spotlight (the event's setting). */
  spotlightOn = $state(true);

  aspect = $derived(dominantAspect(this.items));
  gap = $derived(Math.round(Math.min(this.box.width, this.box.height) * 0.024));
  // An arrival usually leaves the grid as it was: the same layout object is
  // kept then, so the tiles whose slot did not change are not touched.
  #lastLayout: WallLayout | null = null;
  layout: WallLayout = $derived.by(() => {
    const next = fitWall(
      this.box.width,
      this.box.height,
      Math.min(DENSITY_TARGET[this.density], Math.max(1, this.items.length)),
      this.aspect,
      this.gap,
      this.items.length,
    );
    const last = this.#lastLayout;
    if (last && sameLayout(last, next)) return last;
    this.#lastLayout = next;
    return next;
  });

  #known = new Set<string>();
  #lastArrival = 0;
  #resurfaceCursor = 0;
  #lastSlot = -1;
  #slideCursor = 0;
  #unmeasured = false;
  #loading = false;
  #again = false;
  #source: ShowSource;

  constructor(source: ShowSource) {
    this.#source = source;
  }

  #now(): number {
    return this.#source.now?.() ?? Date.now();
  }

  // ---- loading ----

  /** Single flight: a call while a load runs asks for one more pass. */
  async reload(): Promise<void> {
    if (this.#loading) {
      this.#again = true;
      return;
    }
    this.#loading = true;
    try {
      do {
        this.#again = false;
        const { key, eventId } = this.#source.current();
        if (key === null) break;
        let list: GalleryItem[];
        try {
          list = await this.#source.list(eventId);
        } catch {
          // The wall keeps its last good picture; the next change asks again.
          continue;
        }
        if (this.#source.current().key !== key) {
          // The screen moved to another event meanwhile: this list is stale.
          this.#again = true;
          continue;
        }
        this.apply(
          list.filter((i) => i.fileAvailable),
          key,
        );
      } while (this.#again);
    } finally {
      this.#loading = false;
    }
  }

  /** Take a freshly loaded list of the event `key`. */
  apply(list: GalleryItem[], key: string): void {
    const now = this.#now();
    const switched = key !== this.loadedFor;
    const arrivals = switched ? [] : list.filter((i) => !this.#known.has(i.jobId));
    this.#known = new Set(list.map((i) => i.jobId));
    this.#source.keep?.(this.#known);
    this.items = list;
    this.loadedFor = key;
    this.loaded = true;

    if (switched) {
      this.#layOut('initial');
      this.resetSpotlight(now);
      return;
    }
    if (arrivals.length > 0) {
      this.#lastArrival = now;
      this.#layOut(
        'arrival',
        new Set(arrivals.map((i) => i.jobId)),
      );
      if (this.spotlightOn) this.#spotlightArrival(arrivals[0].jobId, now);
      return;
    }
    // Something may have left (deleted, or its file gone): the rest keep their
    // slots and the newest photos not on the wall fill the end.
    const kept = this.wall.filter((id) => this.#known.has(id));
    if (kept.length < this.wall.length) {
      const keptSet = new Set(kept);
      const room = Math.max(0, this.layout.capacity - kept.length);
      const fill = this.items
        .filter((i) => !keptSet.has(i.jobId))
        .slice(0, room)
        .map((i) => i.jobId);
      const marks = this.#marksFor([...kept, ...fill]);
      for (const id of fill) marks.set(id, 'swap');
      this.wall = [...kept, ...fill];
      this.entrances = marks;
    }
    if (this.spotlight.id !== null && !this.#known.has(this.spotlight.id)) this.resetSpotlight(now);
  }

  // ---- the wall ----

  /** The marks of the ids that stay, dropping those no longer on the wall. */
  #marksFor(ids: readonly string[]): Map<string, Entrance> {
    const marks = new Map<string, Entrance>();
    for (const id of ids) {
      const mark = this.entrances.get(id);
      if (mark) marks.set(id, mark);
    }
    return marks;
  }

  #layOut(kind: Entrance, arrivals: ReadonlySet<string> = new Set()): void {
    this.#unmeasured = this.layout.tileW === 0;
    const before = new Set(this.wall);
    const wall = this.items.slice(0, this.layout.capacity).map((i) => i.jobId);
    const marks = kind === 'initial' ? new Map<string, Entrance>() : this.#marksFor(wall);
    for (const id of wall) {
      if (kind === 'initial') marks.set(id, 'initial');
      else if (arrivals.has(id)) marks.set(id, 'arrival');
      else if (!before.has(id)) marks.set(id, 'swap');
    }
    this.wall = wall;
    this.entrances = marks;
  }

  /**
   * Follow a new capacity (another box, density or photo count): when the
   * wall no longer holds what it can, lay it out again.
   */
  fitCapacity(): void {
    if (!this.loaded) return;
    if (this.wall.length === Math.min(this.layout.capacity, this.items.length)) return;
    // A wall laid out before its box was measured was never seen: it starts afresh.
    this.#layOut(this.wall.length === 0 || this.#unmeasured ? 'initial' : 'swap');
  }

  /** One resurfacing step: on a quiet wall an older photo replaces one slot. */
  resurface(random: () => number = Math.random): void {
    const now = this.#now();
    if (now - this.#lastArrival < QUIET_MS) return;
    if (this.items.length <= this.layout.capacity || this.wall.length === 0) return;
    const next = nextResurfaced(this.items, this.wall, this.#resurfaceCursor);
    if (next === null) return;
    this.#resurfaceCursor = next.cursor;
    let slot = Math.min(this.wall.length - 1, Math.floor(random() * this.wall.length));
    if (slot === this.#lastSlot && this.wall.length > 1) slot = (slot + 1) % this.wall.length;
    this.#lastSlot = slot;
    const wall = [...this.wall];
    wall[slot] = next.jobId;
    const marks = this.#marksFor(wall);
    marks.set(next.jobId, 'swap');
    this.wall = wall;
    this.entrances = marks;
  }

  // ---- spotlight and slideshow ----

  resetSpotlight(now = this.#now()): void {
    this.spotlight = { id: this.items[0]?.jobId ?? null, fresh: false, shownAt: now, holdUntil: 0 };
  }

  #spotlightArrival(id: string, now: number): void {
    this.spotlight = { id, fresh: true, shownAt: now, holdUntil: now + SPOTLIGHT_MS };
  }

  /** The slideshow's tick: after a hold, each photo stays SLIDE_MS, then the next. */
  slide(): void {
    const now = this.#now();
    const s = this.spotlight;
    if (now < s.holdUntil) return;
    if (this.items.length === 0) {
      if (s.id !== null || s.fresh) this.spotlight = { ...s, id: null, fresh: false };
      return;
    }
    if (s.id !== null && this.#known.has(s.id) && now - s.shownAt < SLIDE_MS) {
      if (s.fresh) this.spotlight = { ...s, fresh: false };
      return;
    }
    const onWall = new Set(this.wall);
    const off = this.items.filter((i) => !onWall.has(i.jobId));
    const pool = off.length > 0 ? off : this.items;
    this.#slideCursor = (this.#slideCursor + 1) % pool.length;
    if (pool[this.#slideCursor].jobId === s.id && pool.length > 1) {
      this.#slideCursor = (this.#slideCursor + 1) % pool.length;
    }
    this.spotlight = { id: pool[this.#slideCursor].jobId, fresh: false, shownAt: now, holdUntil: 0 };
  }

  /** The item shown in the spotlight, when still listed. */
  spotItem = $derived(this.items.find((i) => i.jobId === this.spotlight.id) ?? null);
}
