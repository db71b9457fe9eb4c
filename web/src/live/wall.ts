// The live wall's arithmetic: the tile proportion of an event, the grid that
// shows the wanted number of photos as large as possible, each slot's place,
// and which older photo comes back onto a quiet wall. Pure functions: nothing
// here draws, animates or keeps state.
import type { GalleryItem, LiveDensity } from '../lib/types';

/** How many photos the wall aims at for each density. */
export const DENSITY_TARGET: Readonly<Record<LiveDensity, number>> = {
  airy: 6,
  standard: 12,
  dense: 20,
};

/** Width over height of a portrait 4R print: the tile shape when nothing can be measured. */
export const DEFAULT_ASPECT = 2 / 3;

const MIN_ASPECT = 0.3;
const MAX_ASPECT = 2.2;

/** All lengths in CSS pixels of the wall's box. */
export interface WallLayout {
  cols: number;
  rows: number;
  /** cols × rows: the photos the grid holds. */
  capacity: number;
  tileW: number;
  tileH: number;
  gap: number;
  /** Top-left of the grid inside the box, so that the grid sits centred. */
  originX: number;
  originY: number;
}

type Sized = Pick<GalleryItem, 'sourceW' | 'sourceH'>;

/**
 * The event's tile proportion: the median width/height of the newest photos
 * with a known size (the upper middle for an even count), so a few landscape
 * test shots do not turn a portrait event's tiles sideways.
 */
export function dominantAspect(items: readonly Sized[], sample = 24): number {
  const ratios = items
    .slice(0, sample)
    .filter((i) => i.sourceW > 0 && i.sourceH > 0)
    .map((i) => i.sourceW / i.sourceH)
    .sort((a, b) => a - b);
  if (ratios.length === 0) return DEFAULT_ASPECT;
  const median = ratios[Math.floor(ratios.length / 2)];
  return Math.min(MAX_ASPECT, Math.max(MIN_ASPECT, median));
}

/**
 * The grid that shows `wanted` photos of proportion `aspect` as large as
 * possible in `width` × `height`. Between grids within 1 % of each other in
 * tile area the one with fewer empty cells wins. When the chosen tile size
 * leaves room for whole extra columns or rows, the grid grows, but only when
 * the event has a photo (`available`) for every cell.
 */
export function fitWall(
  width: number,
  height: number,
  wanted: number,
  aspect: number,
  gap: number,
  available: number = wanted,
): WallLayout {
  const target = Math.max(1, wanted);
  let best: { cols: number; rows: number; tileW: number; tileH: number } | null = null;
  let bestArea = -1;
  let bestSpare = Infinity;

  for (let cols = 1; cols <= target; cols += 1) {
    const rows = Math.ceil(target / cols);
    const cellW = (width - gap * (cols - 1)) / cols;
    const cellH = (height - gap * (rows - 1)) / rows;
    if (cellW <= 0 || cellH <= 0) continue;
    const tileW = Math.min(cellW, cellH * aspect);
    const tileH = tileW / aspect;
    const area = tileW * tileH;
    const spare = cols * rows - target;
    if (area > 1.01 * bestArea || (area > 0.99 * bestArea && spare < bestSpare)) {
      best = { cols, rows, tileW, tileH };
      bestArea = area;
      bestSpare = spare;
    }
  }

  if (best === null) {
    return { cols: 1, rows: 1, capacity: 1, tileW: 0, tileH: 0, gap, originX: 0, originY: 0 };
  }

  let { cols, rows } = best;
  const { tileW, tileH } = best;
  const fitCols = Math.max(cols, Math.floor((width + gap) / (tileW + gap)));
  const fitRows = Math.max(rows, Math.floor((height + gap) / (tileH + gap)));
  if (fitCols * fitRows > cols * rows && fitCols * fitRows <= available) {
    cols = fitCols;
    rows = fitRows;
  }

  const gridW = cols * tileW + gap * (cols - 1);
  const gridH = rows * tileH + gap * (rows - 1);
  return {
    cols,
    rows,
    capacity: cols * rows,
    tileW,
    tileH,
    gap,
    originX: (width - gridW) / 2,
    originY: (height - gridH) / 2,
  };
}

/**
 * Top-left of the tile in slot `index` (reading order) when `filled` slots
 * hold a photo. A short last row is centred under the others.
 */
export function slotPosition(
  layout: WallLayout,
  index: number,
  filled: number = layout.capacity,
): { x: number; y: number } {
  const { cols, tileW, tileH, gap } = layout;
  const col = index % cols;
  const row = Math.floor(index / cols);
  const lastRow = Math.floor((filled - 1) / cols);
  const inLastRow = filled - lastRow * cols;
  const shift = row === lastRow && inLastRow < cols ? ((cols - inLastRow) * (tileW + gap)) / 2 : 0;
  return {
    x: layout.originX + shift + col * (tileW + gap),
    y: layout.originY + row * (tileH + gap),
  };
}

/**
 * The next photo to bring back onto a quiet wall: walks the photos that are
 * not on the wall from the newest to the oldest and wraps around, so every
 * guest's photo comes round again. Null when every photo is on the wall.
 */
export function nextResurfaced(
  items: readonly Pick<GalleryItem, 'jobId'>[],
  onWall: Iterable<string>,
  cursor: number,
): { jobId: string; cursor: number } | null {
  const shown = new Set(onWall);
  const off = items.filter((i) => !shown.has(i.jobId));
  if (off.length === 0) return null;
  const at = ((cursor % off.length) + off.length) % off.length;
  return { jobId: off[at].jobId, cursor: at + 1 };
}
