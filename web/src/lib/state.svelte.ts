// The page's store: the latest snapshot from the core, the lists derived from
// it, the refresh action and the toast. The page never polls: it reads the
// snapshot once and then follows the "snapshot" event.
import { api, onSnapshot } from './api';
import { explainError, heldSheet, refreshSummary, type Tone } from './copy';
import { t } from './i18n.svelte';
import { EMPTY, TERMINAL, type AppSnapshot, type Job, type RoleBinding, type Role, type TidyReport } from './types';

export type { Tone };

export interface Toast {
  /** Rises with every toast, so a repeated text still animates in again. */
  id: number;
  text: string;
  tone: Tone;
}

export const TOAST_MS = 4200;

/**
 * A command on its way, named by what it acts on: one job's cancel, one
 * photo's reprint, delete or download (by its job id), one printer's
 * release, one switch, the clearing of finished prints.
 */
export type Underway =
  | `cancel:${string}`
  | `reprint:${string}`
  | `delete:${string}`
  | `download:${string}`
  | `release:${Role}`
  | 'switch:autoPrint'
  | 'switch:overflow'
  | 'clearFinished';

const isWaiting = (j: Job) => j.state === 'queued' || j.state === 'waitingPrinter';

/** Whether two values read from JSON are the same (plain objects, arrays, scalars). */
export function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!same(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (!same((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

/**
 * The new jobs, with the object the page already holds for every job that did
 * not change, and the old array itself when none changed: rows and derived
 * lists compare by identity, so an unchanged job redraws nothing.
 */
export function keepUnchanged(previous: readonly Job[], next: Job[]): Job[] {
  if (previous === next) return next;
  const byId = new Map<string, Job>();
  for (const j of previous) byId.set(j.id, j);
  let all = previous.length === next.length;
  const out = next.map((j, i) => {
    const old = byId.get(j.id);
    if (old !== undefined && same(old, j)) {
      if (previous[i] !== old) all = false;
      return old;
    }
    all = false;
    return j;
  });
  return all ? (previous as Job[]) : out;
}

export class Store {
  snap = $state.raw<AppSnapshot>(EMPTY);
  /**
   * The snapshot's jobs, replaced only when one of them changed, so what is
   * derived from them is not worked out again on a snapshot that brings the
   * same jobs (most of them: the core pushes on every change of anything).
   */
  jobs = $state.raw<Job[]>(EMPTY.jobs);
  /** What a waiting job's held note reads, replaced only when it changed. */
  holds = $state.raw<Pick<AppSnapshot, 'roles' | 'overflow' | 'overflowBlocked' | 'overflowBlock'>>({
    roles: EMPTY.roles,
    overflow: EMPTY.overflow,
    overflowBlocked: EMPTY.overflowBlocked,
    overflowBlock: EMPTY.overflowBlock,
  });
  /** False while `snap` is still the placeholder shown before the core's first answer. */
  loaded = $state(false);
  refreshing = $state(false);
  /**
   * True while the photo tidy this page started runs. The core holds back the
   * commands that change jobs, printer roles or photo files until it ends, so
   * their controls say so instead of seeming to do nothing (tidyWait).
   */
  tidying = $state(false);
  /**
   * The commands on their way, each named by what it acts on (see Underway).
   * A control reads only its own name: while one command waits, a click on
   * another control is sent at once (the core runs them in the order they
   * came) and that control waits with its own words. The names live here,
   * not in the screens, so a control shown again (the drawer or the photo
   * dialog reopened, another tab and back) still shows its command waiting.
   */
  underway = $state.raw<ReadonlySet<Underway>>(new Set());
  toast = $state.raw<Toast | null>(null);

  #epoch = 0;
  #unlisten: (() => void) | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #toastId = 0;

  /** Jobs that are not finished, in snapshot order. */
  active = $derived(this.jobs.filter((j) => !TERMINAL.has(j.state)));
  /** Jobs waiting for a printer, in snapshot order. */
  waiting = $derived(this.jobs.filter(isWaiting));
  /** Ids of the jobs that a printer is working on now. */
  onPrinter = $derived(
    new Set(
      (['main', 'second'] as const)
        .map((r) => this.running(r)?.id)
        .filter((id): id is string => id !== undefined),
    ),
  );
  /**
   * What the printer lanes do not show, and the sheets the print system
   * holds: those wait for somebody, so the Queue lists them on a lane too.
   */
  pending = $derived(this.jobs.filter((j) => !this.onPrinter.has(j.id) || heldSheet(j) !== null));

  /** Subscribe first, then read, so no change between the two is missed. */
  async load(): Promise<void> {
    this.#unlisten?.();
    this.#unlisten = null;
    const unlisten = await onSnapshot((snap) => {
      this.#epoch += 1;
      this.apply(snap);
    });
    this.#unlisten = unlisten;
    const epoch = this.#epoch;
    const snap = await api.snapshot();
    // An event that arrived meanwhile carries a newer snapshot.
    if (this.#epoch === epoch) this.apply(snap);
  }

  dispose(): void {
    this.#unlisten?.();
    this.#unlisten = null;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  /** Show a snapshot as it is. Commands that answer one go through follow or change. */
  apply(snap: AppSnapshot): void {
    this.#take(snap);
    this.loaded = true;
  }

  #take(snap: AppSnapshot): void {
    const jobs = keepUnchanged(this.jobs, snap.jobs);
    this.snap = jobs === snap.jobs ? snap : { ...snap, jobs };
    this.jobs = jobs;
    const holds = {
      roles: snap.roles,
      overflow: snap.overflow,
      overflowBlocked: snap.overflowBlocked,
      overflowBlock: snap.overflowBlock,
    };
    if (!same(this.holds, holds)) this.holds = holds;
  }

  /**
   * Run a command that answers the snapshot, and show that answer unless a
   * "snapshot" event came while the command ran: the event is at least as
   * new (the same rule as load). A failure is the caller's to tell, where
   * the operator is looking.
   */
  async follow(action: () => Promise<AppSnapshot>): Promise<AppSnapshot> {
    const epoch = this.#epoch;
    const snap = await action();
    // A command that answers nothing (null) leaves nothing to apply.
    if (snap !== null && snap !== undefined && this.#epoch === epoch) this.#take(snap);
    return snap;
  }

  /** As follow, with a failure turned into a "bad" toast and answered as null. */
  async change(action: () => Promise<AppSnapshot>, success?: string): Promise<AppSnapshot | null> {
    return this.run(() => this.follow(action), success);
  }

  /** Check printers and network again; the result is a toast and nothing else. */
  async refresh(): Promise<void> {
    if (this.refreshing) return;
    this.refreshing = true;
    try {
      const steps = await api.refreshAll();
      this.apply(await api.snapshot());
      const { text, tone } = refreshSummary(steps);
      this.say(text, tone);
    } catch (e) {
      this.say(explainError(e), 'bad');
    } finally {
      this.refreshing = false;
    }
  }

  /** Tidy the photos, one run at a time: the report, or null (a failure is a "bad" toast). */
  async tidy(): Promise<TidyReport | null> {
    if (this.tidying) return null;
    this.tidying = true;
    try {
      return await this.run(api.tidyPhotos());
    } finally {
      this.tidying = false;
    }
  }

  /** Whether the command named `what` is on its way. */
  busy(what: Underway): boolean {
    return this.underway.has(what);
  }

  /**
   * Run `action` as the command named `what`, marked on its way until it
   * ends. While one of that name is on its way, its control is disabled; a
   * call that comes anyway sends nothing and answers undefined.
   */
  async hold<T>(what: Underway, action: () => Promise<T>): Promise<T | undefined> {
    if (this.underway.has(what)) return undefined;
    this.underway = new Set(this.underway).add(what);
    try {
      return await action();
    } finally {
      const next = new Set(this.underway);
      next.delete(what);
      this.underway = next;
    }
  }

  /**
   * What a control says while its command, one the core holds back during a
   * tidy (auto print, overflow, releasing a printer, cancel, clearing
   * finished prints, reprint, deleting a photo), is on its way: the waiting
   * words while a tidy runs, else null.
   */
  tidyWait(what: Underway): string | null {
    return this.tidying && this.underway.has(what) ? t('tidy.waiting') : null;
  }

  say(text: string, tone: Tone = 'ok'): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#toastId += 1;
    this.toast = { id: this.#toastId, text, tone };
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.toast = null;
    }, TOAST_MS);
  }

  /** Run one command call; a failure becomes a "bad" toast and answers null. */
  async run<T>(action: Promise<T> | (() => Promise<T>), success?: string): Promise<T | null> {
    try {
      const result = await (typeof action === 'function' ? action() : action);
      if (success) this.say(success, 'ok');
      return result;
    } catch (e) {
      this.say(explainError(e), 'bad');
      return null;
    }
  }

  role(role: Role): RoleBinding | undefined {
    return this.snap.roles.find((b) => b.role === role);
  }

  /** What a printer is doing now: its first job past the waiting states. */
  running(role: Role): Job | undefined {
    return this.jobs.find(
      (j) => j.role === role && !TERMINAL.has(j.state) && !isWaiting(j),
    );
  }
}

export const store = new Store();
