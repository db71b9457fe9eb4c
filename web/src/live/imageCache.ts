// The live window's picture cache: large display previews by job id, least
// recently used first out. It is separate from the console's tile cache: the
// pictures are another size and live in another window. A job id addresses
// bytes that never change (only deletion removes them), so entries are only
// ever dropped, never refreshed.
import { api } from '../lib/api';

export const MAX_ENTRIES = 72;

export class LiveImageCache {
  #entries = new Map<string, string>();
  #underway = new Map<string, Promise<string>>();
  #fetch: (jobId: string) => Promise<{ mime: string; base64: string }>;

  constructor(fetch = (jobId: string) => api.getJobThumbnail(jobId, 'display')) {
    this.#fetch = fetch;
  }

  #remember(jobId: string, url: string): void {
    this.#entries.delete(jobId);
    this.#entries.set(jobId, url);
    while (this.#entries.size > MAX_ENTRIES) {
      this.#entries.delete(this.#entries.keys().next().value as string);
    }
  }

  /** The cached picture, or null; a hit counts as use. */
  peek(jobId: string): string | null {
    const url = this.#entries.get(jobId);
    if (url === undefined) return null;
    this.#remember(jobId, url);
    return url;
  }

  /** The picture's data URL, asked of the core at most once at a time per job. */
  get(jobId: string): Promise<string> {
    const hit = this.peek(jobId);
    if (hit !== null) return Promise.resolve(hit);
    const pending = this.#underway.get(jobId);
    if (pending) return pending;
    const request = this.#fetch(jobId)
      .then((image) => {
        const url = `data:${image.mime};base64,${image.base64}`;
        this.#remember(jobId, url);
        return url;
      })
      .finally(() => this.#underway.delete(jobId));
    this.#underway.set(jobId, request);
    return request;
  }

  /** Drop every picture whose job is not in `ids`: a photo taken down stays down. */
  keepOnly(ids: ReadonlySet<string>): void {
    for (const id of [...this.#entries.keys()]) if (!ids.has(id)) this.#entries.delete(id);
  }

  get size(): number {
    return this.#entries.size;
  }
}

export const liveImages = new LiveImageCache();
