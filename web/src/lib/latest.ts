// Answers can come back out of order: a screen that asks again before the
// last answer arrived must not let the older one overwrite the newer. Each
// request takes a ticket; only the newest ticket is still current.

export class LatestOnly {
  #seq = 0;

  /** Starts a request: its ticket says whether it is still the newest. */
  next(): () => boolean {
    const mine = ++this.#seq;
    return () => mine === this.#seq;
  }

  /** A ticket for the newest request so far, without starting another. */
  current(): () => boolean {
    const mine = this.#seq;
    return () => mine === this.#seq;
  }

  /** Makes every ticket handed out so far stale (a closing, a screen leaving). */
  drop(): void {
    this.#seq += 1;
  }
}

export const latestOnly = (): LatestOnly => new LatestOnly();
