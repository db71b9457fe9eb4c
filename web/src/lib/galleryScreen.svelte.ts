// What the Gallery screen shows, as state the page draws: the events, the
// open event's photos, which of them just arrived, and the page of the grid.
// The lists are read again only when the snapshot's galleryRev moves (a photo
// arrived, a file was deleted, photos were tidied) or the operator asks.
//
// An arrival reads the event's list again but applies only what changed:
// photos already shown keep their objects, so the keyed grid leaves their
// tiles alone and only the new tile is drawn.
import { clampPage, NO_EVENT_NAME, pageCount, pageOf, pageSizeFor } from './gallery';
import { t } from './i18n.svelte';
import { latestOnly } from './latest';
import type { GalleryEvent, GalleryItem, Job } from './types';

export const FRESH_MS = 12_000;

export interface GallerySource {
  listEvents(): Promise<GalleryEvent[]>;
  listItems(eventId: GalleryEvent['eventId']): Promise<GalleryItem[]>;
}

function sameEvent(a: GalleryEvent | null, b: GalleryEvent | null): boolean {
  return a !== null && b !== null && a.eventId === b.eventId;
}

function sameItem(a: GalleryItem, b: GalleryItem): boolean {
  for (const key of Object.keys(b) as (keyof GalleryItem)[]) if (a[key] !== b[key]) return false;
  return Object.keys(a).length === Object.keys(b).length;
}

const failureText = (e: unknown, fallback: 'gallery.loadFailed' | 'gallery.eventLoadFailed') => String(e ?? '').replace(/^Error:\s*/, '') || t(fallback);

export class GalleryScreen {
  events = $state.raw<GalleryEvent[]>([]);
  items = $state.raw<GalleryItem[]>([]);
  selectedEvent = $state.raw<GalleryEvent | null>(null);
  loading = $state(false);
  error = $state('');
  freshIds = $state.raw<ReadonlySet<string>>(new Set());

  columns = $state(5);
  page = $state(1);

  pageSize = $derived(pageSizeFor(this.columns));
  pages = $derived(pageCount(this.items.length, this.pageSize));
  shown = $derived(this.items.slice((this.page - 1) * this.pageSize, this.page * this.pageSize));
  /** Fresh photos on other pages than the one shown. */
  freshOffPage = $derived.by(() => {
    const ids = new Set(this.shown.map((i) => i.jobId));
    let n = 0;
    for (const id of this.freshIds) if (!ids.has(id)) n += 1;
    return n;
  });
  totalPhotos = $derived(this.events.reduce((sum, e) => sum + e.photoCount, 0));

  /** The first photo of the page shown: paging keeps it in view when the columns change. */
  #anchorIndex = 0;
  #known = new Set<string>();
  #alive = true;
  #lastRev: number | null = null;
  #syncing = false;
  #rerun = false;
  #opens = latestOnly();
  #source: GallerySource;

  constructor(source: GallerySource) {
    this.#source = source;
  }

  destroy(): void {
    this.#alive = false;
    this.#opens.drop();
  }

  // ---- loading ----

  async loadEvents(): Promise<void> {
    this.loading = true;
    this.error = '';
    try {
      const list = await this.#source.listEvents();
      if (this.#alive) this.events = list;
    } catch (e) {
      if (this.#alive) this.error = failureText(e, 'gallery.loadFailed');
    } finally {
      if (this.#alive) this.loading = false;
    }
  }

  async openEvent(event: GalleryEvent): Promise<void> {
    const current = this.#opens.next();
    this.loading = true;
    this.error = '';
    this.selectedEvent = event;
    this.#forgetItems();
    try {
      const list = await this.#source.listItems(event.eventId);
      if (current()) this.#apply(list);
    } catch (e) {
      if (current()) this.error = failureText(e, 'gallery.eventLoadFailed');
    } finally {
      if (this.#alive) this.loading = false;
    }
  }

  /**
   * After the open event's Drive settings changed: the fresh list, and the
   * fresh copy of the event when it is still open. Failures stay quiet (the
   * panel's own action reported them).
   */
  async refreshSelectedEvent(): Promise<void> {
    const open = this.selectedEvent;
    try {
      const list = await this.#source.listEvents();
      if (!this.#alive) return;
      this.events = list;
      const fresh = open ? list.find((e) => e.eventId === open.eventId) : undefined;
      if (fresh && sameEvent(this.selectedEvent, open)) this.selectedEvent = fresh;
    } catch {
      // The screen keeps what it shows.
    }
  }

  back(): void {
    this.#opens.drop();
    this.selectedEvent = null;
    this.#forgetItems();
    void this.loadEvents();
  }

  reload(): void {
    if (!this.#alive) return;
    if (this.selectedEvent) void this.openEvent(this.selectedEvent);
    else void this.loadEvents();
  }

  /** The snapshot's galleryRev as it moves: the first one seen is the lists' own. */
  revision(rev: number): void {
    if (this.#lastRev === null || rev === this.#lastRev) {
      this.#lastRev = rev;
      return;
    }
    this.#lastRev = rev;
    queueMicrotask(() => void this.sync());
  }

  /**
   * Live refresh: a reload per change of galleryRev, never two at once; a
   * change during a reload asks for one more pass. Failures stay quiet.
   */
  async sync(): Promise<void> {
    if (!this.#alive) return;
    if (this.#syncing) {
      this.#rerun = true;
      return;
    }
    this.#syncing = true;
    try {
      do {
        this.#rerun = false;
        const open = this.selectedEvent;
        if (open) {
          const list = await this.#source.listItems(open.eventId);
          if (!this.#alive) return;
          if (sameEvent(this.selectedEvent, open)) this.#apply(list);
        } else {
          const list = await this.#source.listEvents();
          if (!this.#alive) return;
          if (this.selectedEvent === null) this.events = list;
        }
      } while (this.#rerun && this.#alive);
    } catch {
      // The screen keeps what it shows.
    } finally {
      this.#syncing = false;
    }
  }

  #forgetItems(): void {
    this.items = [];
    this.#known = new Set();
    this.freshIds = new Set();
    this.#anchorIndex = 0;
    this.page = 1;
  }

  /**
   * Applies a list of the open event: a photo already shown and unchanged
   * keeps its object, and a list that changed nothing is not applied at all.
   * Photos not seen before (after the first list) are marked fresh for a while.
   */
  #apply(list: GalleryItem[]): void {
    const before = new Map(this.items.map((i) => [i.jobId, i]));
    let changed = list.length !== this.items.length;
    const next = list.map((item, k) => {
      const old = before.get(item.jobId);
      const kept = old !== undefined && sameItem(old, item) ? old : item;
      if (kept !== this.items[k]) changed = true;
      return kept;
    });
    const first = this.#known.size === 0;
    const fresh = first ? [] : next.filter((i) => !this.#known.has(i.jobId)).map((i) => i.jobId);
    for (const i of next) this.#known.add(i.jobId);
    if (changed) {
      this.items = next;
      this.#clampPage();
    }
    if (fresh.length > 0) {
      this.freshIds = new Set([...this.freshIds, ...fresh]);
      setTimeout(() => {
        if (!this.#alive) return;
        const left = new Set(this.freshIds);
        for (const id of fresh) left.delete(id);
        this.freshIds = left;
      }, FRESH_MS);
    }
  }

  // ---- paging: pages are three whole rows of the grid as laid out ----

  /** The grid's column count as measured; the page follows the photo it started with. */
  setColumns(n: number): void {
    if (n === this.columns) return;
    this.columns = n;
    this.page = pageOf(this.#anchorIndex, this.pageSize);
    this.#clampPage();
  }

  goToPage(n: number): void {
    this.page = clampPage(n, this.pages);
    this.#anchorIndex = (this.page - 1) * this.pageSize;
  }

  #clampPage(): void {
    if (this.page > this.pages) this.page = this.pages;
  }

  // ---- deep links ----

  /**
   * The photo of a job (a reprint's original), opening its event first when
   * it is not among the photos shown; null when the event has no such photo.
   */
  async findPhoto(jobId: string, jobs: readonly Job[]): Promise<GalleryItem | null> {
    const job = jobs.find((j) => j.id === jobId);
    const photoId = job?.reprintOf ?? jobId;
    const here = this.items.find((i) => i.jobId === photoId);
    if (here) return here;
    const eventId = job?.eventId ?? null;
    const event = this.events.find((e) => e.eventId === eventId) ?? {
      eventId,
      eventName: job?.eventName ?? NO_EVENT_NAME,
      photoCount: 0,
      latestAtMs: job?.createdAtMs ?? Date.now(),
      driveEnabled: false,
      shareUrl: '',
    };
    await this.openEvent(event);
    return this.items.find((i) => i.jobId === photoId) ?? null;
  }
}
