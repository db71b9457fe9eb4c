// The operator's words for what the core reports: failed commands and the
// connection status.
import { t } from './i18n.svelte';
import type { Key } from './strings';
import type { DiscoveryStatus, JobState, JobTarget, Role, ServerStatus } from './types';

export type ExplainedTone = 'ok' | 'warn' | 'bad' | 'idle' | 'busy';

export interface Explained {
  /** Two or three words, for a chip. */
  label: string;
  /** One sentence. */
  detail: string;
  tone: ExplainedTone;
}

// Backend texts that the console words itself, tested in this order.
const KNOWN_ERRORS: ReadonlyArray<readonly [string, Key]> = [
  ['belum terhubung ke printer', 'error.noPrinterForRole'],
  ['PRINTER_NOT_READY', 'error.printerNotReady'],
  ['NO_MEDIA', 'error.noMedia'],
  ['PANEL_FAILED', 'error.panelFailed'],
  ['state poisoned', 'error.internal'],
];

/**
 * The operator's text for a failed command. Only the known texts are
 * replaced: anything else is shown as it came rather than guessed at.
 */
export function explainError(failure: unknown): string {
  const text = String(failure ?? '').replace(/^Error:\s*/, '');
  const lower = text.toLowerCase();
  for (const [needle, key] of KNOWN_ERRORS) {
    if (lower.includes(needle.toLowerCase())) return t(key);
  }
  return text === '' ? t('error.unknown') : text;
}

function explained(label: Key, detail: Key, tone: ExplainedTone): Explained {
  return { label: t(label), detail: t(detail), tone };
}

export function explainConnection(server: ServerStatus): Explained {
  if (!server.serving) {
    return explained('discovery.serverStopped', 'discovery.serverStopped.detail', 'bad');
  }
  if (!server.addresses.some((a) => a.kind !== 'virtual')) {
    return explained('discovery.noNetwork', 'connect.noNetwork', 'warn');
  }
  return explainDiscovery(server.discovery);
}

export function explainDiscovery(d: DiscoveryStatus): Explained {
  // First: macOS drops the discovery packets of an app it has not allowed on
  // the local network while both paths still report themselves published.
  if (d.localNetworkBlocked) return explained('discovery.blocked', 'discovery.blocked.detail', 'bad');
  const states = [d.udp, d.mdns];
  if (states.every((s) => s === 'published')) {
    return explained('discovery.found', 'discovery.found.detail', 'ok');
  }
  if (states.some((s) => s === 'published')) {
    return explained('discovery.found', 'discovery.partial.detail', 'ok');
  }
  if (states.some((s) => s === 'starting' || s === 'retrying')) {
    return explained('discovery.settling', 'discovery.settling.detail', 'busy');
  }
  return explained('discovery.none', 'discovery.none.detail', 'bad');
}

export function targetLabel(target: JobTarget): string {
  return t(`target.${target}`);
}

export function jobLabel(state: JobState): string {
  return t(`job.${state}`);
}

export function roleLabel(role: Role): string {
  return t(`printer.${role}`);
}
