// The window's preview cache: one tile per job, asked of the core once and
// kept across tab switches. A job's photo is written once and never edited,
// so an entry never needs checking again.
import { api } from './api';

export const MAX_ENTRIES = 240;

/** job id → data URL; a Map keeps insertion order, so the first key is the least recently used. */
const cache = new Map<string, string>();
const underway = new Map<string, Promise<string>>();

function remember(jobId: string, url: string): void {
  cache.delete(jobId);
  cache.set(jobId, url);
  while (cache.size > MAX_ENTRIES) {
    const oldest = cache.keys().next().value as string;
    cache.delete(oldest);
  }
}

/** The cached preview, or null; a hit counts as use. */
export function peekThumbnail(jobId: string): string | null {
  const url = cache.get(jobId);
  if (url === undefined) return null;
  remember(jobId, url);
  return url;
}

/** The preview's data URL, asked at most once at a time per job. */
export function thumbnail(jobId: string): Promise<string> {
  const hit = peekThumbnail(jobId);
  if (hit !== null) return Promise.resolve(hit);
  const pending = underway.get(jobId);
  if (pending) return pending;
  const request = api
    .getJobThumbnail(jobId)
    .then((image) => {
      const url = `data:${image.mime};base64,${image.base64}`;
      remember(jobId, url);
      return url;
    })
    .finally(() => underway.delete(jobId));
  underway.set(jobId, request);
  return request;
}

export function forgetThumbnail(jobId: string): void {
  cache.delete(jobId);
}
