// The print line's arithmetic: what each printer lane is doing, how long the
// waiting sheets will take, and which of today's counts to show. Every figure
// is one the core reported.
import { attentionNote, healthDetail, heldSheet } from './copy';
import { t } from './i18n.svelte';
import { canPrint, TERMINAL, type AppSnapshot, type Job, type Role, type RoleBinding } from './types';

// `jobStopped`: the print system stopped one job while the queue itself goes on.
// `silent`: the print system itself does not answer or is not running.
// `held`: the print system holds the lane's sheet until somebody lets it go.
export type LaneState =
  | 'off'
  | 'blocked'
  | 'stopped'
  | 'silent'
  | 'jobStopped'
  | 'idle'
  | 'sending'
  | 'printing'
  | 'held';

const isWaiting = (j: Job) => j.state === 'queued' || j.state === 'waitingPrinter';

export interface Lane {
  role: Role;
  binding: RoleBinding | undefined;
  job: Job | undefined;
  state: LaneState;
  count: number;
  paceMs: number | null;
}

/** Whether the print system holds one stopped job on the printer's queue, which goes on with its other jobs. */
const hasStoppedJob = (binding: RoleBinding | undefined) => binding?.attention?.code === 'jobStopped';

/**
 * What keeps a bound printer from printing: `blocked` when its health stops
 * printing, `silent` when the print system does not answer (nothing is sent
 * to any queue then), `stopped` when its queue is stopped or the print system
 * reports a problem; null when nothing does. One stopped job does not stop its
 * queue.
 */
export function printerStop(binding: RoleBinding | undefined): 'blocked' | 'stopped' | 'silent' | null {
  if (!binding) return null;
  if (!canPrint(binding.health)) return 'blocked';
  if (binding.attention?.code === 'spoolerSilent') return 'silent';
  if (binding.health.kind === 'offline' || (binding.attention && !hasStoppedJob(binding))) return 'stopped';
  return null;
}

/**
 * The reason a stopped or blocked printer gives, or what it says of its
 * stopped job (a silent print system in the console's words, the rest in the
 * core's); null when it gives none.
 */
export function stopReason(binding: RoleBinding | undefined): string | null {
  if (!binding || (printerStop(binding) === null && !hasStoppedJob(binding))) return null;
  return (binding.attention && attentionNote(binding.attention, binding.deviceName)) || healthDetail(binding.health);
}

/**
 * The line under a lane that does not print: the printer's own reason, and
 * for a printer gone from the computer, how to choose it again; null when it
 * has nothing to say.
 */
export function laneNote(binding: RoleBinding | undefined): string | null {
  const reason = stopReason(binding);
  if (reason !== null) return reason;
  return binding?.health.kind === 'missing' ? t('printer.missing.note') : null;
}

/**
 * A printer that cannot print reads as such even while a job sits on it: a
 * sheet held in a stopped queue is not being printed. A queue holding one
 * stopped job says so, not that it stopped: it still takes and prints the
 * others. A sheet the print system holds is not being printed either.
 */
export function laneState(binding: RoleBinding | undefined, job: Job | undefined): LaneState {
  const stop = printerStop(binding);
  if (stop) return stop;
  if (hasStoppedJob(binding)) return 'jobStopped';
  if (job && heldSheet(job)) return 'held';
  if (job) return job.state === 'spoolerAccepted' ? 'printing' : 'sending';
  if (!binding) return 'off';
  return 'idle';
}

type Holds = Pick<AppSnapshot, 'roles' | 'overflow' | 'overflowBlocked'>;

/**
 * The printer that holds a job because none of the printers it can go to can
 * print: a job placed on a printer waits in that printer's queue; a waiting
 * job waits for every printer its target allows (the second one too while the
 * queue is shared). Null when one of them can print, or the job has ended.
 */
function heldBy(job: Job, snap: Holds): RoleBinding | null {
  if (TERMINAL.has(job.state)) return null;
  const find = (role: Role) => snap.roles.find((b) => b.role === role);
  let candidates: Role[];
  if (!isWaiting(job)) candidates = job.role ? [job.role] : [];
  else if (job.target === 'main' || job.target === 'second') candidates = [job.target];
  else {
    const sharing = snap.overflow && !snap.overflowBlocked && find('second') !== undefined;
    candidates = sharing ? ['main', 'second'] : ['main'];
  }
  const bindings = candidates.map(find).filter((b): b is RoleBinding => b !== undefined);
  if (bindings.length === 0 || bindings.length < candidates.length) return null;
  if (bindings.some((b) => printerStop(b) === null)) return null;
  return bindings[0];
}

/** Why a job does not move when the printers it can go to cannot print, in the first one's words; or null. */
export function heldNote(job: Job, snap: Holds): string | null {
  const holder = heldBy(job, snap);
  if (!holder) return null;
  return stopReason(holder) ?? t(printerStop(holder) === 'blocked' ? 'printer.health.missing' : 'printer.health.offline');
}

/** The waiting jobs in the order they will print: oldest first. */
export function waitingQueue(jobs: readonly Job[]): Job[] {
  return jobs.filter(isWaiting).sort((a, b) => a.createdAtMs - b.createdAtMs);
}

/**
 * The stack's cards: `before` itself when it shows the same jobs with the same
 * copies as `next` (all a card draws), else `next`.
 */
export function sameCards(before: readonly Job[], next: Job[]): readonly Job[] {
  const same =
    before.length === next.length && before.every((j, i) => j.id === next[i].id && j.copies === next[i].copies);
  return same ? before : next;
}

/** A job counts as at least one sheet. */
export function sheetsWaiting(queue: readonly Job[]): number {
  return queue.reduce((sum, j) => sum + Math.max(1, j.copies), 0);
}

export function buildLanes(snap: AppSnapshot): Lane[] {
  return (['main', 'second'] as const).map((role) => {
    const binding = snap.roles.find((b) => b.role === role);
    const job = snap.jobs.find((j) => j.role === role && !TERMINAL.has(j.state) && !isWaiting(j));
    const metrics = snap.lanes.find((l) => l.role === role);
    return {
      role,
      binding,
      job,
      state: laneState(binding, job),
      count: role === 'main' ? snap.today.mainCompleted : snap.today.secondCompleted,
      paceMs: metrics?.sheetMs ?? null,
    };
  });
}

/** Milliseconds until the waiting queue's sheets are out, or null when it cannot be said. */
export function etaMs(lanes: readonly Lane[], queue: readonly Job[], snap: Holds & Pick<AppSnapshot, 'autoPrint'>): number | null {
  const sheets = sheetsWaiting(queue);
  if (sheets === 0 || !snap.autoPrint) return null;
  // A stopped printer gives no estimate: nothing says when it starts again.
  // Nor does a queue with a job that only stopped printers may take.
  if (queue.some((j) => heldBy(j, snap) !== null)) return null;
  const usable = lanes.filter((l) => l.state !== 'off' && l.state !== 'blocked' && l.state !== 'stopped' && l.state !== 'silent');
  const sharing = snap.overflow && !snap.overflowBlocked;
  let working = sharing ? usable : usable.filter((l) => l.role === 'main');
  if (working.length === 0 && usable.length > 0) working = [usable[0]];
  // While the queue is shared over two printers that take sheets, one whose
  // sheet the print system holds counts as busy and takes nothing more; else
  // new sheets go into its queue past the held one.
  const shared = sharing && lanes.every((l) => l.state !== 'off' && l.state !== 'blocked' && l.state !== 'silent');
  if (shared) working = working.filter((l) => l.state !== 'held');
  if (working.length === 0) return null;
  const paces = lanes.map((l) => l.paceMs).filter((p): p is number => p !== null);
  if (paces.length === 0) return null;
  const pace = paces.reduce((a, b) => a + b, 0) / paces.length;
  return (sheets * pace) / working.length;
}

/** Whole minutes for the estimate, or null for "soon" (under a minute). */
export function etaMinutes(ms: number): number | null {
  return ms < 60_000 ? null : Math.ceil(ms / 60_000);
}

/** A lane's pace in whole seconds, at least one. */
export function paceSeconds(paceMs: number): number {
  return Math.max(1, Math.round(paceMs / 1000));
}
