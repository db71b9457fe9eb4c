// The five palettes of the live screen. A palette belongs to the event, not to
// the operator's machine: the console's own light and dark theme never touches
// it. The prints stay near-white on every palette, the dark one included.
import type { LiveTheme } from '../lib/types';

export interface LivePalette {
  /** The screen's background colour. */
  canvas: string;
  /** Colours of the three soft glows that drift behind everything. */
  glow: readonly [string, string, string];
  ink: string;
  soft: string;
  /** The pulsing dot, the empty-wall ring, the spotlight badge's dot. */
  accent: string;
  /** The white border of each print and the QR card's background. */
  mat: string;
  /** Laid over a background picture so that the words stay readable. */
  veil: string;
  /** The shadow of each print (a CSS box shadow). */
  shadow: string;
  dark: boolean;
}

/** The palettes in the order the setup panel offers them. */
export const LIVE_THEMES: readonly LiveTheme[] = ['ivory', 'pearl', 'blush', 'sage', 'midnight'];

export const PALETTES: Readonly<Record<LiveTheme, LivePalette>> = {
  ivory: {
    canvas: '#f6f2ec',
    glow: ['rgb(233 213 186 / 0.60)', 'rgb(247 222 214 / 0.55)', 'rgb(221 230 214 / 0.45)'],
    ink: '#2a2420',
    soft: '#7c7064',
    accent: '#b08a55',
    mat: '#fffdf9',
    veil: 'rgb(246 242 236 / 0.74)',
    shadow: '0 1.4vmin 3.2vmin -1.2vmin rgb(74 52 30 / 0.28)',
    dark: false,
  },
  pearl: {
    canvas: '#f3f4f7',
    glow: ['rgb(204 214 234 / 0.60)', 'rgb(234 226 244 / 0.55)', 'rgb(212 233 238 / 0.45)'],
    ink: '#1c2230',
    soft: '#687082',
    accent: '#7f8aa3',
    mat: '#ffffff',
    veil: 'rgb(243 244 247 / 0.74)',
    shadow: '0 1.4vmin 3.2vmin -1.2vmin rgb(28 34 48 / 0.26)',
    dark: false,
  },
  blush: {
    canvas: '#f8edea',
    glow: ['rgb(242 198 196 / 0.60)', 'rgb(251 225 208 / 0.55)', 'rgb(230 210 232 / 0.45)'],
    ink: '#3b2628',
    soft: '#8e6f70',
    accent: '#c07a7c',
    mat: '#fffbfa',
    veil: 'rgb(248 237 234 / 0.74)',
    shadow: '0 1.4vmin 3.2vmin -1.2vmin rgb(92 40 44 / 0.26)',
    dark: false,
  },
  sage: {
    canvas: '#eef1ea',
    glow: ['rgb(196 214 188 / 0.60)', 'rgb(234 229 204 / 0.55)', 'rgb(207 227 222 / 0.45)'],
    ink: '#21302a',
    soft: '#66766c',
    accent: '#7a9a7d',
    mat: '#fdfefb',
    veil: 'rgb(238 241 234 / 0.74)',
    shadow: '0 1.4vmin 3.2vmin -1.2vmin rgb(34 52 40 / 0.26)',
    dark: false,
  },
  midnight: {
    canvas: '#0e1014',
    glow: ['rgb(201 167 108 / 0.22)', 'rgb(122 110 178 / 0.20)', 'rgb(74 122 140 / 0.18)'],
    ink: '#f5f0e6',
    soft: '#a8a094',
    accent: '#d8b988',
    mat: '#f8f5ef',
    veil: 'rgb(14 16 20 / 0.64)',
    shadow: '0 1.6vmin 3.8vmin -1vmin rgb(0 0 0 / 0.65)',
    dark: true,
  },
};

/** The palette as one small picture: two glows over the canvas colour. */
export function swatch(theme: LiveTheme): string {
  const p = PALETTES[theme];
  return (
    `radial-gradient(circle at 30% 30%, ${p.glow[0]}, transparent 70%), ` +
    `radial-gradient(circle at 75% 70%, ${p.glow[1]}, transparent 65%), ${p.canvas}`
  );
}
