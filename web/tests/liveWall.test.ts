import { describe, expect, it } from 'vitest';
import { PALETTES, LIVE_THEMES, swatch } from '../src/live/palettes';
import {
  DEFAULT_ASPECT,
  dominantAspect,
  fitWall,
  nextResurfaced,
  slotPosition,
  type WallLayout,
} from '../src/live/wall';
import {
  cubicBezier,
  glideKeyframes,
  glidePosition,
  GLOW_DRIFT_MS,
  GLOW_STEP_MS,
  glowDrift,
  MOVE_MS,
} from '../src/live/motion';

const sized = (w: number, h: number) => ({ sourceW: w, sourceH: h });
const ids = (...list: string[]) => list.map((jobId) => ({ jobId }));

describe('dominantAspect', () => {
  it.each([
    ['no items', [], DEFAULT_ASPECT],
    ['only unknown sizes', [sized(0, 100), sized(100, 0)], DEFAULT_ASPECT],
    ['the median, not the mean', [sized(67, 100), sized(150, 100), sized(67, 100)], 0.67],
    ['the upper middle of an even count', [sized(1, 2), sized(1, 1), sized(2, 1), sized(3, 2)], 1.5],
    ['a strip is clamped', [sized(25, 100)], 0.3],
    ['a panorama is clamped', [sized(500, 100)], 2.2],
  ])('%s', (_name, items, expected) => {
    expect(dominantAspect(items)).toBeCloseTo(expected, 6);
  });

  it('looks only at the newest photos', () => {
    const items = [sized(3, 2), ...Array.from({ length: 30 }, () => sized(2, 3))];
    expect(dominantAspect(items, 1)).toBe(1.5);
    expect(dominantAspect(items)).toBeCloseTo(2 / 3, 6);
  });
});

describe('fitWall', () => {
  it('answers one empty cell when the box has no room', () => {
    expect(fitWall(0, 0, 12, 2 / 3, 0)).toEqual({
      cols: 1, rows: 1, capacity: 1, tileW: 0, tileH: 0, gap: 0, originX: 0, originY: 0,
    });
    expect(fitWall(100, 100, 4, 1, 200).capacity).toBe(1);
  });

  it('treats no wanted photo as one', () => {
    const l = fitWall(300, 200, 0, 1, 0);
    expect([l.cols, l.rows, l.tileW]).toEqual([1, 1, 200]);
    expect([l.originX, l.originY]).toEqual([50, 0]);
  });

  it('prefers bigger tiles, then between near-equal grids the fuller one', () => {
    // 3 × 2 and 4 × 2 give 200.5 px tiles; 5 × 1 gives 200 px, within 1 %, with no empty cell.
    const l = fitWall(1000, 401, 5, 1, 0);
    expect([l.cols, l.rows, l.capacity, l.tileW]).toEqual([5, 1, 5, 200]);
    expect(l.originY).toBeCloseTo(100.5, 6);
    // Equal tiles and equal empty cells: the earlier, narrower grid stays.
    const square = fitWall(1000, 1000, 5, 1, 0, 5);
    expect([square.cols, square.rows]).toEqual([2, 3]);
  });

  it('grows by whole columns or rows only when there is a photo for every cell', () => {
    const target = fitWall(1600, 400, 2, 1, 0, 3);
    expect([target.cols, target.rows, target.tileW, target.originX]).toEqual([2, 1, 400, 400]);
    const wide = fitWall(1600, 400, 2, 1, 0, 4);
    expect([wide.cols, wide.rows, wide.capacity, wide.tileW, wide.originX]).toEqual([4, 1, 4, 400, 0]);
    const square = fitWall(1000, 1000, 5, 1, 0, 9);
    expect([square.cols, square.rows, square.capacity]).toEqual([3, 3, 9]);
  });

  it('keeps the gap between tiles and centres the grid', () => {
    const l = fitWall(1920, 1080, 12, 2 / 3, 24, 30);
    expect(l.capacity).toBeGreaterThanOrEqual(12);
    const gridW = l.cols * l.tileW + (l.cols - 1) * l.gap;
    const gridH = l.rows * l.tileH + (l.rows - 1) * l.gap;
    expect(gridW).toBeLessThanOrEqual(1920 + 1e-6);
    expect(gridH).toBeLessThanOrEqual(1080 + 1e-6);
    expect(l.originX).toBeCloseTo((1920 - gridW) / 2, 6);
    expect(l.tileW / l.tileH).toBeCloseTo(2 / 3, 6);
  });
});

describe('slotPosition', () => {
  const layout: WallLayout = {
    cols: 5, rows: 2, capacity: 10, tileW: 100, tileH: 150, gap: 10, originX: 7, originY: 3,
  };

  it('places a full grid in reading order', () => {
    expect(slotPosition(layout, 0)).toEqual({ x: 7, y: 3 });
    expect(slotPosition(layout, 6)).toEqual({ x: 117, y: 163 });
  });

  it('centres a short last row', () => {
    expect(slotPosition(layout, 4, 9)).toEqual({ x: 447, y: 3 });
    expect(slotPosition(layout, 5, 9)).toEqual({ x: 62, y: 163 });
    expect(slotPosition(layout, 8, 9)).toEqual({ x: 392, y: 163 });
    // A single row that is not full sits centred as well.
    expect(slotPosition(layout, 0, 3)).toEqual({ x: 117, y: 3 });
  });
});

describe('nextResurfaced', () => {
  const items = ids('a', 'b', 'c', 'd', 'e');

  it('walks the off-wall photos from newest to oldest and wraps', () => {
    const wall = ['a', 'c'];
    const seen: string[] = [];
    let cursor = 0;
    for (let i = 0; i < 4; i += 1) {
      const next = nextResurfaced(items, wall, cursor)!;
      seen.push(next.jobId);
      cursor = next.cursor;
    }
    expect(seen).toEqual(['b', 'd', 'e', 'b']);
    expect(nextResurfaced(items, wall, 7)).toEqual({ jobId: 'd', cursor: 2 });
  });

  it('answers nothing when every photo is on the wall', () => {
    expect(nextResurfaced(items, ['a', 'b', 'c', 'd', 'e'], 3)).toBeNull();
    expect(nextResurfaced([], [], 0)).toBeNull();
  });
});

describe('palettes', () => {
  it('offers the five themes, only the last dark', () => {
    expect(Object.keys(PALETTES)).toEqual([...LIVE_THEMES]);
    expect(LIVE_THEMES.filter((t) => PALETTES[t].dark)).toEqual(['midnight']);
  });

  it('draws a swatch as two glows over the canvas', () => {
    expect(swatch('sage')).toBe(
      'radial-gradient(circle at 30% 30%, rgb(196 214 188 / 0.60), transparent 70%), ' +
        'radial-gradient(circle at 75% 70%, rgb(234 229 204 / 0.55), transparent 65%), #eef1ea',
    );
  });
});

describe('glowDrift', () => {
  it('steps in whole pixels, turns at the drift time and comes back', () => {
    const longer = 1920;
    expect(glowDrift(0, longer)).toEqual({ x: 0, y: 0 });
    expect(glowDrift(GLOW_DRIFT_MS, longer)).toEqual({ x: -115, y: 96 });
    expect(glowDrift(GLOW_DRIFT_MS / 2, longer)).toEqual({ x: -58, y: 48 });
    expect(glowDrift(2 * GLOW_DRIFT_MS, longer)).toEqual({ x: 0, y: 0 });
    expect(glowDrift(GLOW_DRIFT_MS * 1.25, longer)).toEqual(glowDrift(GLOW_DRIFT_MS * 0.75, longer));
    for (let ms = 0; ms < 2 * GLOW_DRIFT_MS; ms += GLOW_STEP_MS) {
      const { x, y } = glowDrift(ms, 1366);
      expect(Number.isInteger(x) && Number.isInteger(y)).toBe(true);
      const next = glowDrift(ms + GLOW_STEP_MS, 1366);
      expect(Math.abs(next.x - x)).toBeLessThanOrEqual(2);
      expect(Math.abs(next.y - y)).toBeLessThanOrEqual(2);
    }
  });
});

describe('whole-pixel glides', () => {
  it('cubicBezier follows the CSS curve', () => {
    const ease = cubicBezier(0.25, 0.1, 0.25, 1);
    expect(ease(0)).toBe(0);
    expect(ease(1)).toBe(1);
    expect(ease(0.5)).toBeCloseTo(0.8024, 3);
  });

  it('a glide starts where the tile stands, ends on its slot and holds whole pixels in every frame', () => {
    const from: [number, number] = [56.7, 690];
    const to: [number, number] = [976, 24];
    const frames = glideKeyframes([57, 690], to);
    const offsets = frames.offset as number[];
    const places = frames.transform as string[];
    expect(frames.easing).toBe('steps(1, end)');
    expect(offsets).toHaveLength(places.length);
    expect([offsets[0], places[0]]).toEqual([0, 'translate3d(57px, 690px, 0)']);
    expect([offsets.at(-1), places.at(-1)]).toEqual([1, 'translate3d(976px, 24px, 0)']);
    let lastOffset = -1;
    let lastX = -Infinity;
    places.forEach((place, i) => {
      expect(offsets[i]).toBeGreaterThan(lastOffset);
      const [, x, y] = /translate3d\((-?\d+)px, (-?\d+)px, 0\)/.exec(place) ?? [];
      expect(x).toBeDefined();
      expect(Number(x)).toBeGreaterThanOrEqual(lastX);
      expect(Number(y)).toBeLessThanOrEqual(690);
      lastOffset = offsets[i];
      lastX = Number(x);
    });
    expect(glidePosition(from, to, 0)).toEqual([57, 690]);
    expect(glidePosition(from, to, MOVE_MS)).toEqual(to);
    expect(glidePosition(from, to, MOVE_MS * 2)).toEqual(to);
  });
});
