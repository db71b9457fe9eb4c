// A picture cache by job id, least recently used first out. A job id
// addresses bytes that never change (only deletion removes them), so entries
// are only ever dropped, never refreshed; a picture is asked of the core at
// most once at a time.

export type FetchPicture = (jobId: string) => Promise<{ mime: string; base64: string }>;

export class PictureCache {
  /** job id → data URL; a Map keeps insertion order, so the first key is the least recently used. */
  #entries = new Map<string, string>();
  #underway = new Map<string, Promise<string>>();
  #fetch: FetchPicture;
  #max: number;

  constructor(max: number, fetch: FetchPicture) {
    this.#max = max;
    this.#fetch = fetch;
  }

  #remember(jobId: string, url: string): void {
    this.#entries.delete(jobId);
    this.#entries.set(jobId, url);
    while (this.#entries.size > this.#max) {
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

  forget(jobId: string): void {
    this.#entries.delete(jobId);
  }

  /** Drop every picture whose job is not in `ids`: a photo taken down stays down. */
  keepOnly(ids: ReadonlySet<string>): void {
    for (const id of [...this.#entries.keys()]) if (!ids.has(id)) this.#entries.delete(id);
  }

  get size(): number {
    return this.#entries.size;
  }
}
