// The Setup screen's wording: which block the connection card shows, how an
// address tile is labelled, and how a printer card and the two switches read.
import { t } from './i18n.svelte';
import { dpi, printable, sheet } from './format';
import { attentionNote, healthDetail, overflowReason, type ExplainedTone } from './copy';

export { overflowReason };
import type { LinkAddress, OverflowBlock, RoleBinding, ServerStatus } from './types';

/** Addresses a tablet can use: everything but virtual adapters, in snapshot order. */
export function usableAddresses(server: ServerStatus): LinkAddress[] {
  return server.addresses.filter((a) => a.kind !== 'virtual');
}

export type ConnectionBlock = 'notServing' | 'noNetwork' | 'tiles';

/** Exactly one of these shows under the connection card's title row. */
export function connectionBlock(server: ServerStatus): ConnectionBlock {
  if (!server.serving) return 'notServing';
  return usableAddresses(server).length === 0 ? 'noNetwork' : 'tiles';
}

/** The small-capitals line of an address tile. */
export function addressKind(address: LinkAddress): string {
  return `${address.kind === 'ethernet' ? 'Ethernet' : 'Wi-Fi'} · ${address.adapter}`;
}

/** What the copy button puts on the clipboard. */
export function addressText(address: LinkAddress, port: number): string {
  return `${address.ip}:${port}`;
}

export interface RolePill {
  tone: ExplainedTone;
  label: string;
  /** The card's note line, or null. */
  note: string | null;
}

/**
 * The pill and note line of a bound printer. Attention takes the pill only
 * while the health reads as ready; a stopped queue still prints (jobs wait in
 * the system's own queue), so its label names the queue's state. A printer
 * gone from the computer says how to choose it again.
 */
export function rolePill(binding: RoleBinding): RolePill {
  const { health, attention } = binding;
  const detail = healthDetail(health);
  let pill: RolePill;
  switch (health.kind) {
    case 'offline':
      pill = { tone: 'warn', label: t('printer.health.offline'), note: detail };
      break;
    case 'missing':
      pill = { tone: 'bad', label: t('printer.health.missing'), note: t('printer.missing.note') };
      break;
    case 'devmodeStale':
      pill = { tone: 'bad', label: t('printer.health.devmodeStale'), note: detail };
      break;
    default:
      // ok, and needsReview: an older binding may carry it; it never stopped a print.
      pill = { tone: 'ok', label: t('printer.health.ok'), note: null };
      if (attention) {
        return {
          tone: 'warn',
          label: t(`printer.attention.${attention.code}`),
          note: attentionNote(attention, binding.deviceName),
        };
      }
  }
  if (pill.note === null && attention) pill.note = attentionNote(attention, binding.deviceName);
  return pill;
}

/** Sheet size · borderless or the print area · resolution; in millimetres, not the paper name. */
export function sheetLine(binding: RoleBinding): string {
  const g = binding.geometry;
  const area = g.borderless ? t('printer.borderless') : t('printer.printArea', { size: printable(g) });
  return `${sheet(g)} · ${area} · ${dpi(g)}`;
}

/** The scale warning, or null when the driver does not scale. */
export function scaleWarning(binding: RoleBinding): string | null {
  return binding.scalePercent === 100 ? null : t('printer.scaleWarning', { percent: binding.scalePercent });
}

export interface SwitchLine {
  /** Bold lead word, or null. */
  lead: string | null;
  text: string;
}

export function autoPrintLine(autoPrint: boolean): SwitchLine {
  return autoPrint
    ? { lead: t('setting.on'), text: t('autoPrint.on') }
    : { lead: t('setting.off'), text: t('autoPrint.off') };
}

export function overflowLine(overflow: boolean, blocked: string | null, block: OverflowBlock | null): SwitchLine {
  if (!overflow) return { lead: t('setting.off'), text: t('queue.overflowOff') };
  const reason = overflowReason(blocked, block);
  if (reason) return { lead: null, text: t('overflow.blocked', { reason }) };
  return { lead: null, text: t('overflow.safe') };
}

/** Overflow can always be switched off, but on only when sharing could happen. */
export function overflowSwitchDisabled(overflow: boolean, possible: boolean, saving: boolean): boolean {
  return saving || (!possible && !overflow);
}
