// The Gallery screen's arithmetic and wording, apart from its markup:
// paging by whole rows of the laid-out grid, the tidy report's toast, the
// photo dialog's status tones and download names.
import { api } from './api';
import { explainError, type ExplainedTone } from './copy';
import { t } from './i18n.svelte';
import type { Store } from './state.svelte';
import type { GalleryItem, Job, JobState, TidyReport } from './types';

/** A page is three whole rows of the photo grid, and never fewer than 10 photos. */
export function pageSizeFor(columns: number): number {
  return Math.max(10, columns * 3);
}

export function pageCount(photos: number, pageSize: number): number {
  return Math.max(1, Math.ceil(photos / pageSize));
}

/** The page that holds the photo at `anchorIndex`. */
export function pageOf(anchorIndex: number, pageSize: number): number {
  return Math.floor(anchorIndex / pageSize) + 1;
}

/** Clamps a page to 1 … pages. */
export function clampPage(page: number, pages: number): number {
  return Math.min(Math.max(1, page), pages);
}

/** Columns of a laid-out grid, counted from its computed column template. */
export function columnCount(template: string): number {
  const n = template.split(' ').filter((part) => part.trim() !== '').length;
  return n > 0 ? n : 1;
}

/** The name the core gives the photos without an event, which is also their folder's on disk. */
export const NO_EVENT_NAME = 'Tanpa Event';

/**
 * An event's name as the console shows it: the photos without an event in
 * the console's language. Where the name stands for the folder on disk
 * (opening it, the Drive steps) the core's name is used as it is.
 */
export function eventLabel(name: string): string {
  return name === NO_EVENT_NAME ? t('gallery.noEvent') : name;
}

/** Events are keyed by id; "__none__" stands for the photos without an event. */
export function eventKey(eventId: string | null): string {
  return eventId ?? '__none__';
}

export function tidyToast(report: TidyReport): { text: string; tone: 'ok' | 'warn' } {
  const parts = [t('tidy.moved', { count: report.moved, root: report.root })];
  if (report.skippedBusy > 0) parts.push(t('tidy.skipped', { count: report.skippedBusy }));
  if (report.failed > 0) parts.push(t('tidy.failed', { count: report.failed }));
  return { text: parts.join(' · '), tone: report.failed > 0 ? 'warn' : 'ok' };
}

/** The tone of a photo's print state in the photo dialog. */
export function statusTone(state: JobState): ExplainedTone {
  switch (state) {
    case 'completed':
    case 'spoolerAccepted':
      return 'ok';
    case 'failed':
    case 'rejected':
      return 'bad';
    case 'unknownAfterSend':
    case 'waitingPrinter':
      return 'warn';
    case 'canceled':
      return 'idle';
    default:
      return 'busy';
  }
}

/** The name a downloaded photo is offered under. */
export function downloadName(jobId: string, mime: string): string {
  const ext = mime === 'image/png' ? 'png' : mime === 'image/webp' ? 'webp' : 'jpg';
  return `kestrova-${jobId.slice(0, 8)}.${ext}`;
}

/** One more or one fewer copy, within 1 … 20. */
export function stepCopies(copies: number, delta: 1 | -1): number {
  return delta > 0 ? Math.min(20, copies + 1) : Math.max(1, copies - 1);
}

/** What the photo dialog says after an action, inside the dialog. */
export interface Feedback {
  ok: boolean;
  message: string;
}

/**
 * Prints a photo again. The answer is shown like every other command's
 * snapshot (an event that came meanwhile wins); the outcome is told in the
 * dialog, not as a toast behind it.
 */
export async function reprintPhoto(store: Store, jobId: string, copies: number): Promise<Feedback> {
  try {
    await store.follow(() => api.reprintJob(jobId, copies));
    return { ok: true, message: t('preview.sentToQueue', { count: copies }) };
  } catch (e) {
    return { ok: false, message: explainError(e) };
  }
}

/** The bytes of a Base64 text. */
export function base64Bytes(text: string): Uint8Array<ArrayBuffer> {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) out[i] = raw.charCodeAt(i);
  return out;
}

/** A photo's print state: the snapshot's while the job is in it, else the one its list gave. */
export function currentState(item: Pick<GalleryItem, 'jobId' | 'state'>, jobs: readonly Job[]): JobState {
  return jobs.find((j) => j.id === item.jobId)?.state ?? item.state;
}
