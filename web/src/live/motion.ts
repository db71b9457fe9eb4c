// How photos come onto the wall and leave it. Every effect moves only
// opacity and transform, so the compositor does the work and the page's
// script stays idle between changes.
import { cubicOut } from 'svelte/easing';
import type { TransitionConfig } from 'svelte/transition';
import type { Entrance } from './show.svelte';

/** Tile moves and size changes. */
const GLIDE_CURVE = [0.22, 0.8, 0.24, 1] as const;
export const GLIDE_EASE = `cubic-bezier(${GLIDE_CURVE.join(', ')})`;
export const MOVE_MS = 1100;
export const RESIZE_MS = 900;
/** A new photo's landing: it waits this long, then lands over ARRIVAL_MS. */
export const ARRIVAL_DELAY_MS = 280;
export const ARRIVAL_MS = 1300;

export interface EnterParams {
  mark: Entrance | undefined;
  slot: number;
  reduced: boolean;
}

export function enter(_node: Element, { mark, slot, reduced }: EnterParams): TransitionConfig {
  if (reduced) return { duration: 300, css: (t) => `opacity:${t}` };
  if (mark === 'arrival') {
    return {
      delay: ARRIVAL_DELAY_MS,
      duration: ARRIVAL_MS,
      easing: cubicOut,
      // No blur filter here: a blur moves pixels, so the browser cannot hand
      // it to the compositor and would restyle and repaint the tile on the
      // page's thread every frame of every arrival. The picture's blurred
      // copy (LivePhoto's `unblur`) fades out instead; opacity and transform
      // stay composited.
      css: (t, u) =>
        `opacity:${Math.min(1, 1.8 * t)};transform:translateY(${-5 * u}%) scale(${1 + 0.08 * u})`,
    };
  }
  if (mark === 'initial') {
    return {
      delay: Math.min(slot, 24) * 70,
      duration: 900,
      easing: cubicOut,
      css: (t, u) => `opacity:${t};transform:translateY(${4 * u}%) scale(${0.97 + 0.03 * t})`,
    };
  }
  return {
    duration: 1400,
    easing: cubicOut,
    css: (t, u) => `opacity:${t};transform:scale(${1 + 0.03 * u})`,
  };
}

export function leave(_node: Element, { reduced }: { reduced: boolean }): TransitionConfig {
  if (reduced) return { duration: 250, css: (t) => `opacity:${t}` };
  return {
    duration: 900,
    easing: cubicOut,
    css: (t) => `opacity:${t};transform:scale(${0.95 + 0.05 * t})`,
  };
}

export function fadeBy(_node: Element, { duration, delay = 0 }: { duration: number; delay?: number }): TransitionConfig {
  return { duration, delay, css: (t) => `opacity:${t}` };
}

/**
 * Animates a tile's change of size as a scale from the old size, so the
 * browser never lays the wall out frame by frame. Use as an attachment
 * factory: `{@attach resizeMorph(w, h, reduced)}`.
 */
export function resizeMorph(w: number, h: number, reduced: boolean) {
  return (node: HTMLElement & { kvSize?: [number, number] }) => {
    const last = node.kvSize;
    node.kvSize = [w, h];
    if (reduced || !last || last[0] <= 0 || last[1] <= 0 || w <= 0 || h <= 0) return;
    if (last[0] === w && last[1] === h) return;
    node.animate([{ transform: `scale(${last[0] / w}, ${last[1] / h})` }, { transform: 'none' }], {
      duration: RESIZE_MS,
      easing: GLIDE_EASE,
    });
  };
}

/** A CSS cubic-bezier timing function as a function of progress. */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (t: number) => number {
  const axis = (a: number, b: number) => (u: number) => ((1 - 3 * b + 3 * a) * u + (3 * b - 6 * a)) * u * u + 3 * a * u;
  const x = axis(x1, x2);
  const y = axis(y1, y2);
  return (t) => {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    // x(u) rises monotonically on [0, 1] for a valid timing function: bisect.
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 30; i += 1) {
      const mid = (lo + hi) / 2;
      if (x(mid) < t) lo = mid;
      else hi = mid;
    }
    return y((lo + hi) / 2);
  };
}

const glideEase = cubicBezier(...GLIDE_CURVE);
const FRAME_MS = 1000 / 60;

interface Glide {
  from: [number, number];
  to: [number, number];
  start: number;
  animation: Animation;
}

/** Each display frame of a glide: its offset in the glide and how far along the curve it is. */
const GLIDE_FRAMES: [number, number][] = Array.from({ length: Math.ceil(MOVE_MS / FRAME_MS) + 1 }, (_, k) => {
  const offset = Math.min(1, (k * FRAME_MS) / MOVE_MS);
  return [offset, glideEase(offset)];
});

/** Where a glide from `from` to `to` is `elapsedMs` in, in whole pixels. */
export function glidePosition(from: [number, number], to: [number, number], elapsedMs: number): [number, number] {
  const e = glideEase(Math.min(1, Math.max(0, elapsedMs / MOVE_MS)));
  return [Math.round(from[0] + (to[0] - from[0]) * e), Math.round(from[1] + (to[1] - from[1]) * e)];
}

/**
 * The keyframes of a glide, one per display frame, each held until the next
 * (a step, never an interpolation), so that the tile stands on whole pixels
 * in every frame. Without a GPU, a layer between pixels is resampled by the
 * display compositor in every frame it moves; on whole pixels it is copied.
 */
export function glideKeyframes(from: [number, number], to: [number, number]): PropertyIndexedKeyframes {
  // One easing for all keyframes: the browser reads the list form with a
  // single easing about twice as fast as one keyframe object per frame.
  const offset: number[] = [];
  const transform: string[] = [];
  for (const [at, eased] of GLIDE_FRAMES) {
    const x = Math.round(from[0] + (to[0] - from[0]) * eased);
    const y = Math.round(from[1] + (to[1] - from[1]) * eased);
    const place = `translate3d(${x}px, ${y}px, 0)`;
    if (place === transform.at(-1) && at < 1) continue;
    offset.push(at);
    transform.push(place);
  }
  return { offset, transform, easing: 'steps(1, end)' };
}

/**
 * Places a tile at its slot, gliding there from where it stands (mid-glide
 * included) on the compositor. Use as an attachment factory:
 * `{@attach glideTo(x, y, reduced)}`.
 */
export function glideTo(x: number, y: number, reduced: boolean) {
  return (node: HTMLElement & { kvAt?: [number, number]; kvGlide?: Glide }) => {
    const to: [number, number] = [Math.round(x), Math.round(y)];
    const running = node.kvGlide;
    const now = performance.now();
    const from =
      running && now - running.start < MOVE_MS ? glidePosition(running.from, running.to, now - running.start) : node.kvAt;
    node.kvAt = to;
    node.style.transform = `translate3d(${to[0]}px, ${to[1]}px, 0)`;
    if (running && running.to[0] === to[0] && running.to[1] === to[1] && now - running.start < MOVE_MS) return;
    running?.animation.cancel();
    node.kvGlide = undefined;
    if (reduced || !from || (from[0] === to[0] && from[1] === to[1])) return;
    const animation = node.animate(glideKeyframes(from, to), { duration: MOVE_MS, easing: 'linear' });
    node.kvGlide = { from, to, start: now, animation };
  };
}

/** The QR card's host line: the link's host without a leading "www.", or nothing. */
export function qrHost(link: string): string {
  try {
    return new URL(link).host.replace(/^www\./, '');
  } catch {
    return '';
  }
}

/** The glows' drift: one way in GLOW_DRIFT_MS, then back, eased in and out. */
export const GLOW_DRIFT_MS = 52_000;
/** How often the glows step along their drift. */
export const GLOW_STEP_MS = 500;
/** Where the drift turns, in hundredths of the window's longer side. */
const GLOW_TURN = { x: -6, y: 5 };

/**
 * The glow layer's offset `elapsedMs` into the drift, in whole pixels.
 *
 * Whole pixels because, without a GPU, a layer the display compositor has to
 * resample (a scale, or a translation between pixels) costs a filtered draw
 * of the whole screen in every frame something on the wall moves; a layer
 * at whole-pixel offsets and its own scale is a plain copy. A step of the
 * drift is a pixel or two across a gradient hundreds of pixels soft.
 */
export function glowDrift(elapsedMs: number, longerSidePx: number): { x: number; y: number } {
  const legs = Math.max(0, elapsedMs) / GLOW_DRIFT_MS;
  const leg = Math.floor(legs);
  const along = legs - leg;
  const t = leg % 2 === 0 ? along : 1 - along;
  const eased = (1 - Math.cos(Math.PI * t)) / 2;
  const px = (hundredths: number) => Math.round((hundredths / 100) * longerSidePx * eased) || 0;
  return { x: px(GLOW_TURN.x), y: px(GLOW_TURN.y) };
}
