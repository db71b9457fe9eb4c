// The job dock's state: which new jobs get a card, and when a completed
// card takes itself away. Work that was there when the dock came up is not
// news; a cancel is the operator's own act; a failure never leaves by itself.
import type { Job, JobState } from './types';

export const SETTLE_MS = 4000;
export const MAX_CARDS = 3;
export const COPIES_MAX = 20;

export type CardTone = 'ok' | 'bad' | 'warn' | 'brand';

export function cardTone(state: JobState): CardTone {
  if (state === 'completed') return 'ok';
  if (state === 'failed' || state === 'rejected') return 'bad';
  if (state === 'unknownAfterSend') return 'warn';
  return 'brand';
}

/** The phrase key of a finished job's word, with its tone. */
export function doneWord(state: JobState): { key: 'dock.done' | 'dock.failed' | 'dock.needsCheck'; tone: CardTone } | null {
  if (state === 'completed') return { key: 'dock.done', tone: 'ok' };
  if (state === 'failed' || state === 'rejected') return { key: 'dock.failed', tone: 'bad' };
  if (state === 'unknownAfterSend') return { key: 'dock.needsCheck', tone: 'warn' };
  return null;
}

/** A downloaded photo's name and type: "kestrova-" + 8 characters of the id + extension. */
export function downloadFile(jobId: string, mime: string): { name: string; type: string } {
  const type = mime === '' ? 'image/jpeg' : mime;
  const ext = type === 'image/png' ? 'png' : type === 'image/webp' ? 'webp' : 'jpg';
  return { name: `kestrova-${jobId.slice(0, 8)}.${ext}`, type };
}

export class JobDock {
  /** Jobs present when the dock came up. */
  #remembered: ReadonlySet<string>;
  dismissed = $state.raw<ReadonlySet<string>>(new Set());
  held = $state.raw<ReadonlySet<string>>(new Set());
  copies = $state.raw<ReadonlyMap<string, number>>(new Map());
  /** Cards whose command runs: each card waits only for its own. */
  busy = $state.raw<ReadonlySet<string>>(new Set());
  #settling = new Map<string, ReturnType<typeof setTimeout>>();
  #settled = new Set<string>();

  constructor(jobsAtMount: readonly Job[]) {
    this.#remembered = new Set(jobsAtMount.map((j) => j.id));
  }

  /** The dock's jobs, newest first. */
  jobs(all: readonly Job[]): Job[] {
    return all
      .filter((j) => !this.#remembered.has(j.id) && !this.dismissed.has(j.id) && j.state !== 'canceled')
      .sort((a, b) => b.createdAtMs - a.createdAtMs);
  }

  /** Start a completed card's stay, once per job. */
  watch(shown: readonly Job[]): void {
    for (const j of shown) {
      if (j.state !== 'completed' || this.#settled.has(j.id)) continue;
      this.#settled.add(j.id);
      this.#settle(j.id);
    }
  }

  #settle(id: string): void {
    this.#settling.set(
      id,
      setTimeout(() => {
        this.#settling.delete(id);
        // Under the mouse or the keyboard focus: wait again rather than pull it away.
        if (this.held.has(id)) this.#settle(id);
        else this.dismiss(id);
      }, SETTLE_MS),
    );
  }

  dismiss(id: string): void {
    this.dismissed = new Set([...this.dismissed, id]);
  }

  hold(id: string, on: boolean): void {
    const next = new Set(this.held);
    if (on) next.add(id);
    else next.delete(id);
    this.held = next;
  }

  /** Runs a card's command with that card busy until it ends. */
  async during<T>(id: string, work: () => Promise<T>): Promise<T> {
    this.busy = new Set([...this.busy, id]);
    try {
      return await work();
    } finally {
      const next = new Set(this.busy);
      next.delete(id);
      this.busy = next;
    }
  }

  count(id: string): number {
    return this.copies.get(id) ?? 1;
  }

  setCount(id: string, n: number): void {
    const next = new Map(this.copies);
    next.set(id, Math.min(COPIES_MAX, Math.max(1, Math.round(n))));
    this.copies = next;
  }

  dispose(): void {
    for (const timer of this.#settling.values()) clearTimeout(timer);
    this.#settling.clear();
  }
}
