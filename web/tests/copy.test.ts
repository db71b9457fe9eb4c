import { afterEach, describe, expect, it } from 'vitest';
import { explainConnection, explainDiscovery, explainError } from '../src/lib/copy';
import { i18n } from '../src/lib/i18n.svelte';
import type { DiscoveryStatus, LinkAddress, ServerStatus } from '../src/lib/types';

afterEach(() => i18n.set('id'));

describe('explainError', () => {
  it.each([
    ['Error: Printer utama belum terhubung ke printer', 'Pilih printer untuk peran ini dulu.'],
    ['ROLE: BELUM TERHUBUNG KE PRINTER', 'Pilih printer untuk peran ini dulu.'],
    ['PRINTER_NOT_READY: kertas habis', 'Printer tidak siap. Periksa daya, kertas, dan kabelnya.'],
    ['no_media: driver', 'Driver printer ini tidak melaporkan ukuran kertas apa pun.'],
    ['PANEL_FAILED: dialog', 'Dialog printer sistem tidak dapat dibuka.'],
    ['state poisoned', 'Terjadi kesalahan internal. Tutup dan buka lagi aplikasi ini.'],
    // earlier rules win when a text matches two
    ['PANEL_FAILED after PRINTER_NOT_READY', 'Printer tidak siap. Periksa daya, kertas, dan kabelnya.'],
    // anything else is shown as it came
    ['PRINT_OPERATION_FAILED: spooler menolak', 'PRINT_OPERATION_FAILED: spooler menolak'],
    ['Error:   Command get_Snapshot not found', 'Command get_Snapshot not found'],
    ['database lock poisoned', 'database lock poisoned'],
    ['', 'Terjadi kesalahan yang tidak dikenali.'],
    [null, 'Terjadi kesalahan yang tidak dikenali.'],
    [undefined, 'Terjadi kesalahan yang tidak dikenali.'],
    [new Error('NO_MEDIA'), 'Driver printer ini tidak melaporkan ukuran kertas apa pun.'],
  ])('%j', (failure, text) => expect(explainError(failure)).toBe(text));

  it('speaks the current language', () => {
    i18n.set('en');
    expect(explainError('Error: NO_MEDIA')).toBe("This printer's driver reports no paper size at all.");
    expect(explainError('')).toBe('An unrecognised error happened.');
  });
});

const discovery = (over: Partial<DiscoveryStatus> = {}): DiscoveryStatus => ({
  mdns: 'published',
  mdnsDetail: '',
  udp: 'published',
  udpDetail: '',
  localNetworkBlocked: false,
  ...over,
});

const wifi: LinkAddress = { ip: '192.168.1.20', kind: 'wifi', adapter: 'wlan0' };
const virt: LinkAddress = { ip: '172.17.0.1', kind: 'virtual', adapter: 'docker0' };

const server = (over: Partial<ServerStatus> = {}): ServerStatus => ({
  assistantId: 'a',
  protocolVersion: 1,
  serving: true,
  port: 47115,
  addresses: [wifi],
  discovery: discovery(),
  ...over,
});

describe('explainConnection', () => {
  it.each([
    ['stopped server', server({ serving: false, addresses: [] }), 'Server belum berjalan', 'bad'],
    ['only a virtual address', server({ addresses: [virt], discovery: discovery({ localNetworkBlocked: true }) }), 'Belum ada jaringan', 'warn'],
    ['no address', server({ addresses: [] }), 'Belum ada jaringan', 'warn'],
    ['blocked although published', server({ discovery: discovery({ localNetworkBlocked: true }) }), 'Diblokir macOS', 'bad'],
    ['both published', server(), 'Pencarian aktif', 'ok'],
    ['one published', server({ discovery: discovery({ udp: 'failed' }) }), 'Pencarian aktif', 'ok'],
    ['failed and retrying', server({ discovery: discovery({ udp: 'failed', mdns: 'retrying' }) }), 'Menyiapkan', 'busy'],
    ['starting', server({ discovery: discovery({ udp: 'starting', mdns: 'starting' }) }), 'Menyiapkan', 'busy'],
    ['both failed', server({ discovery: discovery({ udp: 'failed', mdns: 'failed' }) }), 'Tidak bisa ditemukan', 'bad'],
  ] as const)('%s', (_, s, label, tone) => {
    const e = explainConnection(s);
    expect(e.label).toBe(label);
    expect(e.tone).toBe(tone);
  });

  it('pairs each label with its own sentence', () => {
    expect(explainConnection(server({ addresses: [virt] })).detail).toBe(
      'Komputer ini belum tersambung ke jaringan mana pun.',
    );
    expect(explainDiscovery(discovery({ mdns: 'retrying' })).detail).toBe(
      'Satu jalur pencarian aktif. Jika tablet belum menemukan Assistant, coba alamat IP di bawah.',
    );
    i18n.set('en');
    expect(explainDiscovery(discovery()).detail).toBe(
      'Automatic discovery is active. Connect the tablet to the same network.',
    );
  });
});
