// How the Queue screen orders, groups and words the jobs. Pure functions of
// the job records, so the screen and its tests share one set of rules.
import { t } from './i18n.svelte';
import { sheet } from './format';
import { heldSheet, roleLabel, targetLabel, type ExplainedTone } from './copy';
import type { Job, JobState } from './types';

/** The most rows the queue list draws; the print line counts every waiting job. */
export const LIST_CAP = 30;

/** Ended badly or uncertainly: somebody has to look at these. */
export const NEEDS_SOMEBODY: ReadonlySet<JobState> = new Set<JobState>([
  'failed',
  'rejected',
  'unknownAfterSend',
]);

const WAITING: ReadonlySet<JobState> = new Set<JobState>(['queued', 'waitingPrinter']);

export interface QueueList {
  rows: Job[];
  /** Jobs that did not fit under `LIST_CAP`. */
  hidden: number;
}

const endedOrCreated = (j: Job) => j.finishedAtMs ?? j.createdAtMs;

/**
 * The list of the queue card: jobs needing somebody (newest first; a sheet
 * the print system holds too: it waits for somebody to let it go), then the
 * waiting ones (oldest first, the order they print in), then the rest (newest
 * first). `Array.prototype.sort` is stable, so equal keys keep snapshot order.
 */
export function queueList(pending: readonly Job[], cap = LIST_CAP): QueueList {
  const needs: Job[] = [];
  const waiting: Job[] = [];
  const rest: Job[] = [];
  for (const job of pending) {
    if (NEEDS_SOMEBODY.has(job.state) || heldSheet(job)) needs.push(job);
    else if (WAITING.has(job.state)) waiting.push(job);
    else rest.push(job);
  }
  const newestFirst = (a: Job, b: Job) => endedOrCreated(b) - endedOrCreated(a);
  needs.sort(newestFirst);
  waiting.sort((a, b) => a.createdAtMs - b.createdAtMs);
  rest.sort(newestFirst);
  const all = [...needs, ...waiting, ...rest];
  return { rows: all.slice(0, cap), hidden: Math.max(0, all.length - cap) };
}

/** Pill tone of a state in a list row. */
export const ROW_TONE: Record<JobState, ExplainedTone> = {
  receiving: 'busy',
  queued: 'busy',
  waitingPrinter: 'warn',
  rendering: 'busy',
  spooling: 'busy',
  spoolerAccepted: 'ok',
  completed: 'ok',
  rejected: 'bad',
  failed: 'bad',
  unknownAfterSend: 'warn',
  canceled: 'idle',
};

/**
 * Pill tone of a state in the job's drawer: whatever has not ended is still
 * under way there, including a job handed to the spooler.
 */
export const DRAWER_TONE: Record<JobState, ExplainedTone> = {
  ...ROW_TONE,
  waitingPrinter: 'busy',
  spoolerAccepted: 'busy',
};

export type StageMarking = 'none' | 'holding' | 'stopped' | 'uncertain';

export interface StepperPlan {
  /** How many of the four stages were reached, from the first. */
  reached: number;
  /** The stage in progress (0–3), or null. */
  moving: number | null;
  marking: StageMarking;
}

export const STAGE_KEYS = ['stage.received', 'stage.prepared', 'stage.sent', 'stage.printed'] as const;

/**
 * Where a job stands on the four stages. Only the printer's own report
 * completes the last one: a document the spooler took is still moving.
 * A job whose outcome is unknown after sending did get sent, so its first
 * three stages show as reached, in the warning colour and without checks.
 */
export function stepperPlan(state: JobState): StepperPlan {
  switch (state) {
    case 'receiving':
      return { reached: 0, moving: 0, marking: 'none' };
    case 'queued':
    case 'waitingPrinter':
      return { reached: 1, moving: null, marking: 'holding' };
    case 'rendering':
      return { reached: 2, moving: 2, marking: 'none' };
    case 'spooling':
    case 'spoolerAccepted':
      return { reached: 3, moving: 3, marking: 'none' };
    case 'completed':
      return { reached: 4, moving: null, marking: 'none' };
    case 'unknownAfterSend':
      return { reached: 3, moving: null, marking: 'uncertain' };
    case 'rejected':
    case 'failed':
    case 'canceled':
      return { reached: 0, moving: null, marking: 'stopped' };
  }
}

/** One sheet of a split copy group says which one it is; anything else counts sheets. */
export function copyLabel(job: Job): string {
  if (job.copyTotal > 1 && job.copyIndex > 0 && job.copies === 1) {
    return t('queue.copyOf', { index: job.copyIndex, total: job.copyTotal });
  }
  return t('queue.sheets', { count: job.copies });
}

/** The copy note of the drawer's placement line, or null. */
export function placementCopy(job: Job): string | null {
  if (job.copyTotal > 1 && job.copies === 1) {
    return t('queue.copyOf', { index: job.copyIndex, total: job.copyTotal });
  }
  return null;
}

/**
 * The drawer's placement line before its copy note: the target asked for,
 * and the printer that did the job once its queue took it (the print system
 * gave it a ticket). A job still waiting, or one that ended before a
 * printer's queue took it, names no printer as having done it.
 */
export function placementLine(job: Pick<Job, 'target' | 'role' | 'spoolerTicket' | 'state'>): string {
  const asked = targetLabel(job.target);
  // A job being handed over may carry its ticket already: its queue has not taken it yet.
  const taken = !['queued', 'waitingPrinter', 'rendering', 'spooling'].includes(job.state);
  if (job.role && job.spoolerTicket && taken) return t('queue.placementLine', { asked, done: roleLabel(job.role) });
  return t('queue.placementAsked', { asked });
}

/**
 * The drawer's "Actual result" line beside or instead of the sheet the
 * printer reported: an unknown outcome says so whether or not a sheet was
 * reported; an ended job without one says it never reached a printer.
 */
export function resultNote(job: Pick<Job, 'state' | 'printedGeometry'>): string | null {
  if (job.state === 'unknownAfterSend') return t('queue.result.unknown');
  if (job.printedGeometry) return null;
  switch (job.state) {
    case 'failed':
    case 'rejected':
      return t('queue.result.notSent');
    case 'canceled':
      return t('queue.result.cancelled');
    case 'completed':
      return t('queue.result.noSheet');
    default:
      return t('queue.notReachedPrinter');
  }
}

/** An automatic job that went to the second printer. */
export function isDiverted(job: Job): boolean {
  return job.target === 'auto' && job.role === 'second';
}

/** The sheet the printer reported, as width x height mm, or null before it printed. */
export function printedSheet(job: Job): string | null {
  return job.printedGeometry ? sheet(job.printedGeometry) : null;
}
