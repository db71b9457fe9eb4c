// The live setup panel's rules that do not depend on drawing: the stored
// form of a look, which display a new screen goes to, and whether the screen
// shows this event, another one or nothing.
import type { LiveConfig, LiveDensity, LiveDisplay, LiveQrSource, LiveStatus } from './types';

export const LIVE_DENSITIES: readonly LiveDensity[] = ['airy', 'standard', 'dense'];
export const QR_SOURCES: readonly LiveQrSource[] = ['drive', 'custom', 'off'];

export const TITLE_MAX = 120;
export const LINE_MAX = 160;
export const URL_MAX = 512;

/** A look as JSON with its keys in the record's order: two equal looks give equal texts. */
export function configJson(c: LiveConfig): string {
  return JSON.stringify({
    title: c.title,
    subtitle: c.subtitle,
    qrSource: c.qrSource,
    customUrl: c.customUrl,
    caption: c.caption,
    theme: c.theme,
    density: c.density,
    spotlight: c.spotlight,
    backgroundRev: c.backgroundRev,
  });
}

/** A saved look's text with only its background revision replaced. */
export function withBackgroundRev(savedJson: string, rev: number): string {
  try {
    return configJson({ ...(JSON.parse(savedJson) as LiveConfig), backgroundRev: rev });
  } catch {
    return savedJson;
  }
}

/**
 * The display a new live screen goes to: the first that does not hold the
 * console (almost always the television), or null for an ordinary window.
 */
export function defaultTarget(displays: readonly LiveDisplay[]): number | null {
  return displays.find((d) => !d.hostsMain)?.index ?? null;
}

export type LiveWhere = 'here' | 'elsewhere' | 'off';

/** Whether the live screen shows this event (null ids are one event), another, or nothing. */
export function liveWhere(live: LiveStatus | null, eventId: string | null): LiveWhere {
  if (live === null) return 'off';
  return (live.eventId ?? null) === eventId ? 'here' : 'elsewhere';
}

/** Whether the panel's miniature shows a QR code for the look being edited. */
export function miniatureHasQr(config: LiveConfig | null, shareUrl: string): boolean {
  if (config === null) return false;
  if (config.qrSource === 'custom') return config.customUrl.trim() !== '';
  if (config.qrSource === 'drive') return shareUrl !== '';
  return false;
}
