// Rows of a list that change places glide from where they stood to where
// they stand now (first, last, invert, play). Every place is read before any
// style is written, so a reorder costs the browser one layout however many
// rows move; and a redraw that keeps the order, as most snapshots do, reads
// nothing at all.
//
// The list's rows are its direct children carrying `data-glide` (the row's
// key). Call `before` ahead of the redraw and `after` once it is on the page,
// both only when the order of the keys changed.

/** The ease-out the rows have always moved with: 1 − (1 − t)³. */
const EASE_OUT_CUBIC = 'cubic-bezier(0.33, 1, 0.68, 1)';

export interface Glide {
  /** Note where every row of `list` stands, before the rows are redrawn. */
  before(list: Element | null | undefined): void;
  /** After the redraw: every row that moved glides from where it stood. */
  after(list: Element | null | undefined): void;
}

function rowsOf(list: Element): HTMLElement[] {
  const rows: HTMLElement[] = [];
  for (const child of list.children) {
    if (child instanceof HTMLElement && child.dataset.glide !== undefined) rows.push(child);
  }
  return rows;
}

export function createGlide(durationMs: number): Glide {
  let places: Map<string, DOMRect> | null = null;
  const running = new WeakMap<Element, Animation>();

  return {
    before(list) {
      places = null;
      if (!list) return;
      // Reads only. A row still gliding is read where it is seen, so a move
      // that interrupts another carries on from there.
      places = new Map(rowsOf(list).map((row) => [row.dataset.glide!, row.getBoundingClientRect()]));
    },

    after(list) {
      const was = places;
      places = null;
      if (!list || !was || was.size === 0) return;
      const rows = rowsOf(list).filter((row) => was.has(row.dataset.glide!));
      // Writes: the glides still running end, so the new places are read
      // without them.
      for (const row of rows) running.get(row)?.cancel();
      // Reads: one layout for all the rows.
      const now = rows.map((row) => row.getBoundingClientRect());
      // Writes.
      rows.forEach((row, i) => {
        const from = was.get(row.dataset.glide!)!;
        const dx = from.left - now[i].left;
        const dy = from.top - now[i].top;
        if (dx === 0 && dy === 0) return;
        const animation = row.animate(
          [{ transform: `translate(${dx}px, ${dy}px)` }, { transform: 'none' }],
          { duration: durationMs, easing: EASE_OUT_CUBIC },
        );
        running.set(row, animation);
        animation.onfinish = () => {
          if (running.get(row) === animation) running.delete(row);
        };
      });
    },
  };
}
