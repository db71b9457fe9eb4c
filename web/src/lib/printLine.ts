// The print line's arithmetic: what each printer lane is doing, how long the
// waiting sheets will take, and which of today's counts to show. Every figure
// is one the core reported.
import { canPrint, TERMINAL, type AppSnapshot, type Job, type Role, type RoleBinding } from './types';

export type LaneState = 'off' | 'blocked' | 'stopped' | 'idle' | 'sending' | 'printing';

export interface Lane {
  role: Role;
  binding: RoleBinding | undefined;
  job: Job | undefined;
  state: LaneState;
  count: number;
  paceMs: number | null;
}

export function laneState(binding: RoleBinding | undefined, job: Job | undefined): LaneState {
  if (job) return job.state === 'spoolerAccepted' ? 'printing' : 'sending';
  if (!binding) return 'off';
  if (!canPrint(binding.health)) return 'blocked';
  if (binding.health.kind === 'offline') return 'stopped';
  return 'idle';
}

const isWaiting = (j: Job) => j.state === 'queued' || j.state === 'waitingPrinter';

/** The waiting jobs in the order they will print: oldest first. */
export function waitingQueue(jobs: readonly Job[]): Job[] {
  return jobs.filter(isWaiting).sort((a, b) => a.createdAtMs - b.createdAtMs);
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

/** Milliseconds until the waiting sheets are out, or null when it cannot be said. */
export function etaMs(
  lanes: readonly Lane[],
  sheets: number,
  snap: Pick<AppSnapshot, 'autoPrint' | 'overflow' | 'overflowBlocked'>,
): number | null {
  if (sheets === 0 || !snap.autoPrint) return null;
  const usable = lanes.filter((l) => l.state !== 'off' && l.state !== 'blocked');
  const sharing = snap.overflow && !snap.overflowBlocked;
  let working = sharing ? usable : usable.filter((l) => l.role === 'main');
  if (working.length === 0 && usable.length > 0) working = [usable[0]];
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
