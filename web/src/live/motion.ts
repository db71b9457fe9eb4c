// How photos come onto the wall and leave it. Every effect moves only
// opacity and transform, so the compositor does the work and the page's
// script stays idle between changes.
import { cubicOut } from 'svelte/easing';
import type { TransitionConfig } from 'svelte/transition';
import type { Entrance } from './show.svelte';

/** Tile moves and size changes. */
export const GLIDE_EASE = 'cubic-bezier(0.22, 0.8, 0.24, 1)';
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

/** The QR card's host line: the link's host without a leading "www.", or nothing. */
export function qrHost(link: string): string {
  try {
    return new URL(link).host.replace(/^www\./, '');
  } catch {
    return '';
  }
}
