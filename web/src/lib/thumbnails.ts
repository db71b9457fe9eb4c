// The window's preview cache: one tile per job, asked of the core once and
// kept across tab switches.
import { api } from './api';
import { PictureCache } from './lru';

export const MAX_ENTRIES = 240;

const tiles = new PictureCache(MAX_ENTRIES, (jobId) => api.getJobThumbnail(jobId));

/** The cached preview, or null; a hit counts as use. */
export const peekThumbnail = (jobId: string): string | null => tiles.peek(jobId);

/** The preview's data URL, asked at most once at a time per job. */
export const thumbnail = (jobId: string): Promise<string> => tiles.get(jobId);

export const forgetThumbnail = (jobId: string): void => tiles.forget(jobId);
