import { afterEach, describe, expect, it } from 'vitest';
import { i18n } from '../src/lib/i18n.svelte';
import {
  addressKind,
  addressText,
  autoPrintLine,
  connectionBlock,
  overflowLine,
  overflowSwitchDisabled,
  rolePill,
  scaleWarning,
  sheetLine,
  usableAddresses,
} from '../src/lib/setup';
import {
  EMPTY,
  type OverflowBlock,
  type OverflowBlockCode,
  type PrinterAttention,
  type RoleBinding,
  type RoleHealth,
  type ServerStatus,
} from '../src/lib/types';

afterEach(() => i18n.set('id'));

const server = (over: Partial<ServerStatus>): ServerStatus => ({ ...EMPTY.server, serving: true, ...over });
const wifi = { ip: '192.168.1.20', kind: 'wifi', adapter: 'en0' } as const;
const wired = { ip: '10.0.0.5', kind: 'ethernet', adapter: 'en7' } as const;
const virt = { ip: '172.17.0.1', kind: 'virtual', adapter: 'bridge100' } as const;

describe('connection card', () => {
  it.each<[string, Partial<ServerStatus>, string]>([
    ['the placeholder', { ...EMPTY.server }, 'notServing'],
    ['not serving, addresses or not', { serving: false, addresses: [wifi] }, 'notServing'],
    ['only virtual addresses', { addresses: [virt] }, 'noNetwork'],
    ['no address', { addresses: [] }, 'noNetwork'],
    ['a usable address', { addresses: [virt, wifi] }, 'tiles'],
  ])('%s', (_, over, block) => expect(connectionBlock(server(over))).toBe(block));

  it('lists usable addresses in snapshot order and labels them by kind', () => {
    const list = usableAddresses(server({ addresses: [wired, virt, wifi] }));
    expect(list.map(addressKind)).toEqual(['Ethernet · en7', 'Wi-Fi · en0']);
    expect(addressText(wifi, 47115)).toBe('192.168.1.20:47115');
  });
});

const geometry = {
  sheetWMm: 101.6,
  sheetHMm: 152.4,
  printableWMm: 97.6,
  printableHMm: 148.4,
  marginXMm: 2,
  marginYMm: 2,
  dpiX: 300,
  dpiY: 300,
  borderless: false,
};

function binding(health: RoleHealth, attention: PrinterAttention | null = null, over: Partial<RoleBinding> = {}): RoleBinding {
  return {
    role: 'main',
    deviceName: 'Q',
    displayName: 'Printer Q',
    port: '',
    driver: '',
    driverVersion: '',
    settingsBytes: 0,
    scalePercent: 100,
    copiesInDriver: 1,
    paperLabel: '4x6',
    geometry,
    health,
    updatedAtMs: 0,
    driverBorderlessScale: null,
    attention,
    ...over,
  };
}

describe('rolePill', () => {
  const paused: PrinterAttention = { code: 'paused', message: 'Antrean dijeda oleh sistem' };
  it.each<[string, RoleHealth, PrinterAttention | null, string, string, string | null]>([
    ['ready', { kind: 'ok' }, null, 'ok', 'Siap', null],
    ['ready, queue paused', { kind: 'ok' }, paused, 'warn', 'Antrean dijeda', 'Antrean dijeda oleh sistem'],
    ['needs review reads as ready', { kind: 'needsReview', detail: 'lama' }, null, 'ok', 'Siap', null],
    ['needs review with attention', { kind: 'needsReview', detail: 'lama' }, { code: 'offline', message: 'm' }, 'warn', 'Printer offline', 'm'],
    ['stopped queue wins over attention', { kind: 'offline', detail: 'dihentikan' }, paused, 'warn', 'Antrean dihentikan', 'dihentikan'],
    ['stopped queue without a detail', { kind: 'offline', detail: '' }, paused, 'warn', 'Antrean dihentikan', 'Antrean dijeda oleh sistem'],
    ['missing says to choose it again', { kind: 'missing', detail: 'x' }, null, 'bad', 'Printer hilang', 'Pilih lagi printernya dengan tombol “Pilih printer” di Setup.'],
    ['stale settings', { kind: 'devmodeStale', detail: 'driver baru' }, null, 'bad', 'Setelan basi', 'driver baru'],
    ['attention needs a look', { kind: 'ok' }, { code: 'attention', message: '' }, 'warn', 'Perlu dicek', null],
    ['the print system does not answer', { kind: 'ok' }, { code: 'spoolerSilent', message: 'Sistem cetak (CUPS) tidak menjawab' }, 'warn', 'CUPS tidak menjawab', 'Sistem cetak (CUPS) tidak menjawab atau tidak berjalan. Foto menunggu di asisten dan dicetak begitu CUPS menjawab lagi; periksa CUPS di komputer ini (systemctl status cups).'],
    ['two stopped jobs, not the queue', { kind: 'ok' }, { code: 'jobStopped', message: 'nomor 7 dan 9' }, 'warn', 'Cetakan terhenti', 'nomor 7 dan 9'],
  ])('%s', (_, health, attention, tone, label, note) => {
    expect(rolePill(binding(health, attention))).toEqual({ tone, label, note });
  });
});

describe('printer card lines', () => {
  it.each<[boolean, number, number, string]>([
    [false, 300, 300, '101.6 x 152.4 mm · area cetak 97.6 x 148.4 mm · 300 dpi'],
    [true, 300, 600, '101.6 x 152.4 mm · tanpa bingkai · 300 x 600 dpi'],
  ])('borderless %s', (borderless, dpiX, dpiY, line) => {
    expect(sheetLine(binding({ kind: 'ok' }, null, { geometry: { ...geometry, borderless, dpiX, dpiY } }))).toBe(line);
  });

  it('warns only when the driver scales', () => {
    expect(scaleWarning(binding({ kind: 'ok' }))).toBeNull();
    expect(scaleWarning(binding({ kind: 'ok' }, null, { scalePercent: 97 }))).toMatch(/^Driver menskalakan 97%\./);
  });
});

describe('switch cards', () => {
  const block = (code: OverflowBlockCode, main = [0, 0], second = [0, 0]): OverflowBlock => ({
    code,
    mainSheetWMm: main[0],
    mainSheetHMm: main[1],
    secondSheetWMm: second[0],
    secondSheetHMm: second[1],
  });
  it.each<[boolean, string | null, string | null, string]>([
    [false, 'kertas berbeda', 'Nonaktif', 'Pembagian dimatikan'],
    [true, 'kertas berbeda', null, 'Pengalihan tidak aktif: kertas berbeda.'],
    [true, null, null, 'Aktif · Antrean otomatis dibagi'],
  ])('overflow %s, blocked %s', (overflow, blocked, lead, text) => {
    // A reason without a code is shown in the core's words.
    const line = overflowLine(overflow, blocked, null);
    expect(line.lead).toBe(lead);
    expect(line.text.startsWith(text)).toBe(true);
  });

  // The console words the core's reason from its code, in either language:
  // the role without a printer (the main one released leaves the second
  // bound), one queue for both, or both sheets.
  it.each<[string, OverflowBlock, string, string]>([
    ['main released', block('noMain', [0, 0], [101.6, 152.4]), 'Pengalihan tidak aktif: Belum ada printer utama yang dipilih.',
      'Moving is off: No main printer has been chosen yet.'],
    ['second released', block('noSecond', [101.6, 152.4]), 'Pengalihan tidak aktif: Belum ada printer kedua yang dipilih.',
      'Moving is off: No second printer has been chosen yet.'],
    ['none bound', block('noPrinters'), 'Pengalihan tidak aktif: Belum ada printer utama dan printer kedua yang dipilih.',
      'Moving is off: Neither a main nor a second printer has been chosen yet.'],
    ['one queue for both', block('samePrinter', [101.6, 152.4], [101.6, 152.4]),
      'Pengalihan tidak aktif: Pilih dua printer yang berbeda untuk membagi antrean.',
      'Moving is off: Choose two different printers to share the queue.'],
    ['other paper', block('paperDiffers', [101.6, 152.4], [105, 148.04]),
      'Pengalihan tidak aktif: Kertasnya berbeda — 101.6 x 152.4 mm di printer utama, 105.0 x 148.0 mm di printer kedua.',
      'Moving is off: The paper differs — 101.6 x 152.4 mm on the main printer, 105.0 x 148.0 mm on the second printer.'],
  ])('words the reason by its code: %s', (_, code, id, en) => {
    // The core's text stands in only to say sharing is blocked.
    const blocked = 'Kertasnya berbeda';
    expect(overflowLine(true, blocked, code).text).toBe(id);
    i18n.set('en');
    expect(overflowLine(true, blocked, code).text).toBe(en);
  });

  it.each<[boolean, boolean, boolean, boolean]>([
    // [overflow, possible, saving, disabled]
    [false, false, false, true],
    [true, false, false, false], // can always be switched off
    [false, true, false, false],
    [true, true, true, true],
  ])('overflow %s possible %s saving %s', (overflow, possible, saving, disabled) => {
    expect(overflowSwitchDisabled(overflow, possible, saving)).toBe(disabled);
  });

  it('words automatic printing in the current language', () => {
    expect(autoPrintLine(false).lead).toBe('Nonaktif');
    i18n.set('en');
    expect(autoPrintLine(true)).toEqual({ lead: 'On', text: 'New photos enter the queue for the selected printers.' });
  });
});
