import { afterEach, describe, expect, it } from 'vitest';
import {
  attentionNote,
  calibrationSaid,
  healthDetail,
  explainConnection,
  explainDiscovery,
  explainError,
  heldLine,
  heldSheet,
  jobError,
  refreshSummary,
  routeNote,
  warningText,
} from '../src/lib/copy';
import { i18n } from '../src/lib/i18n.svelte';
import type { CalibrationAnswer, DiscoveryStatus, LinkAddress, RefreshStep, ServerStatus } from '../src/lib/types';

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

  // Failures the operator causes, in the core's fixed words and what it
  // appends (kept as it came), and the English console's words for them.
  it.each([
    ['Cetakan tidak ditemukan', 'The print was not found.'],
    ['Cetakan tidak ditemukan; perubahan dibatalkan', 'The print was not found; the change was undone.'],
    ['Cetakan sudah diserahkan ke printer dan tidak bisa dibatalkan', 'The print was already handed to the printer and cannot be cancelled.'],
    ['Jumlah cetak harus 1–20', 'The number of prints must be 1–20.'],
    ['File foto sudah dihapus dari disk', "The photo's file was deleted from the disk."],
    ['Printer ini sudah dipakai oleh peran lain. Pilih printer yang berbeda.', 'The other slot already uses this printer. Choose a different printer.'],
    ['QUEUE_NOT_FOUND: CUPS tidak mengenal printer bernama "Foto A". Antrian tanpa driver (driverless) belum didukung.',
      'QUEUE_NOT_FOUND: CUPS knows no printer named "Foto A". Queues without a driver (driverless) are not supported yet.'],
    ['Kestrova Assistant sedang ditutup; perintah ini tidak dijalankan', 'Kestrova Assistant is closing; this command was not run.'],
    ['Pilih gambar JPEG, PNG, atau WebP.', 'Choose a JPEG, PNG or WebP image.'],
    ['Gambar tidak dapat dibuka: No such file or directory', 'The image could not be opened: No such file or directory'],
    ['Itu bukan link berbagi Google Drive. Salin dari Drive: klik kanan folder → Bagikan → Salin link.',
      'That is not a Google Drive share link. Copy it from Drive: right-click the folder → Share → Copy link.'],
    ['Folder itu tidak bisa ditulis', 'That folder cannot be written to.'],
    ['Pengelola berkas tidak dapat dibuka: tidak ada sesi desktop', 'The file manager could not be opened: there is no desktop session.'],
    ['Pengelola berkas tidak dapat dibuka: xdg-open: 3', 'The file manager could not be opened: xdg-open: 3'],
    ['Folder tidak ditemukan: /home/foto/Kestrova/Rina', 'Folder not found: /home/foto/Kestrova/Rina'],
    ['CSV laporan tidak valid: CSV error: record 2 (line: 3, byte: 80)', 'The report CSV is not valid: CSV error: record 2 (line: 3, byte: 80)'],
    ['CSV tidak dapat dibuka: Permission denied', 'The CSV could not be opened: Permission denied'],
    // a fixed text inside another is worded too
    ['Ekspor gagal: Lokasi ekspor tidak valid', 'The export failed: the export location is not valid'],
    ['Layar live tidak dapat dibuka: jendela tambahan tidak tersedia di shell ini',
      'The live screen could not be opened: extra windows are not available in this shell'],
    // the same words with anything more stay as they came
    ['Cetakan tidak ditemukan lagi', 'Cetakan tidak ditemukan lagi'],
    ['PRINT_OPERATION_FAILED: spooler menolak', 'PRINT_OPERATION_FAILED: spooler menolak'],
  ])('words %j in English, and keeps it in Indonesian', (failure, en) => {
    expect(explainError(failure)).toBe(failure);
    i18n.set('en');
    expect(explainError(`Error: ${failure}`)).toBe(en);
  });
});

describe('warningText', () => {
  // The app's warnings, their fixed words and what the core appends.
  it.each([
    ['Server lokal: Port 47115 belum tersedia. Tutup Assistant lain jika sedang terbuka. Address already in use (os error 98)',
      'Local server: port 47115 is not free yet. Close any other Assistant that is open. Address already in use (os error 98)'],
    ['Server lokal: Koneksi berhenti; mencoba membuka kembali port 47115. Connection reset',
      'Local server: the connection stopped; trying to open port 47115 again. Connection reset'],
    ['Server lokal: Tidak dapat dimulai: no runtime', 'Local server: it could not start: no runtime'],
    ['Penyimpanan antrean: database is locked', 'Queue storage: database is locked'],
    ['Penyimpanan antrean: Lembar salinan berikutnya belum tersimpan. Periksa ruang disk. disk I/O error',
      "Queue storage: the next copy's sheet is not saved yet. Check the disk space. disk I/O error"],
    ['Penyimpanan hasil Printer kedua: Hasil cetak belum bisa disimpan. Periksa ruang dan akses penyimpanan; periksa keluaran printer sebelum mencetak ulang.',
      "Second printer's results: a print's result could not be saved yet. Check the storage's space and access; check the printer's output before printing again."],
    ['Penyimpanan pengiriman Printer utama: Cetakan belum dikirim. Periksa ruang dan akses penyimpanan agar antrean dapat dilanjutkan.',
      "Main printer's hand-overs: a print was not sent yet. Check the storage's space and access so the queue can go on."],
    ['Lembar salinan tersimpan tetapi state tidak ditemukan', "A copy's sheet was saved, but its job was not found in memory."],
    ['Peringatan lain', 'Peringatan lain'],
  ])('words %j in English, and keeps it in Indonesian', (warning, en) => {
    expect(warningText(warning)).toBe(warning);
    i18n.set('en');
    expect(warningText(warning)).toBe(en);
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

describe('what the core reports by a code', () => {
  const SILENT = 'Sistem cetak (CUPS) tidak menjawab atau tidak berjalan. Foto menunggu di asisten dan dicetak begitu CUPS menjawab lagi; periksa CUPS di komputer ini (systemctl status cups).';
  const SILENT_EN = 'The print system (CUPS) is not answering or not running. Photos wait in the assistant and print as soon as CUPS answers again; check CUPS on this computer (systemctl status cups).';

  it('words a silent print system itself and leaves the other attentions in the core\'s words', () => {
    const silent = { code: 'spoolerSilent', message: SILENT } as const;
    const paused = { code: 'paused', message: 'Antrean printer ini dijeda di komputer.' } as const;
    expect(attentionNote(silent)).toBe(SILENT);
    expect(attentionNote({ code: 'attention', message: '' })).toBeNull();
    i18n.set('en');
    expect(attentionNote(silent)).toBe(SILENT_EN);
    expect(attentionNote(paused)).toBe(paused.message);
  });

  it('words an offline printer and a paused queue in English, naming the queue', () => {
    const offline = { code: 'offline', message: 'Komputer melaporkan printer ini offline.' } as const;
    const paused = { code: 'paused', message: 'Antrean printer ini dijeda di komputer.' } as const;
    const stopped = { code: 'jobStopped', message: 'Cetakan nomor 7 dihentikan.' } as const;
    expect(attentionNote(paused, 'Photo_A')).toBe(paused.message);
    expect(attentionNote(offline, 'Photo_A')).toBe(offline.message);
    i18n.set('en');
    expect(attentionNote(offline, 'Photo_A')).toMatch(/^The computer reports this printer offline/);
    expect(attentionNote(paused, 'Photo_A')).toBe(
      'This printer\'s queue is paused on the computer. Resume the queue so prints come out, on the CUPS page http://localhost:631/printers/Photo_A or with the command cupsenable Photo_A.',
    );
    expect(attentionNote(stopped, 'Photo_A')).toBe(stopped.message);
  });

  // Stopped jobs, by the numbers the core gives beside its text.
  it.each([
    [{ route: 'here', jobs: [7], holding: [] },
      "A print stopped in this printer's CUPS queue (number 7); new prints still go to this queue, and CUPS prints them past the stopped one. Check the printer, then restart or cancel that print on the CUPS page http://localhost:631/jobs, or with the command lp -i 7 -H restart or cancel 7."],
    [{ route: 'pinnedOnly', jobs: [7, 8], holding: [] },
      "2 prints stopped in this printer's CUPS queue (numbers 7 and 8); automatic prints go only to the main printer; prints sent to this printer by name still go into its queue, and CUPS prints them past the stopped one. Check the printer, then restart or cancel those prints on the CUPS page http://localhost:631/jobs, or with the command lp -i 7 -H restart and lp -i 8 -H restart, or cancel 7 8."],
    [{ route: 'elsewhere', jobs: [7, 8, 9], holding: [9] },
      "3 prints stopped in this printer's CUPS queue (numbers 7, 8 and 9); while the queue is shared, this printer counts as busy: the assistant sends automatic prints to the other printer until print number 9 is restarted or cancelled, but prints sent to this printer by name still go into its queue. Check the printer, then restart or cancel those prints on the CUPS page http://localhost:631/jobs, or with the command lp -i 7 -H restart, lp -i 8 -H restart and lp -i 9 -H restart, or cancel 7 8 9."],
    [{ route: 'elsewhere', jobs: [7], holding: [7] },
      "A print stopped in this printer's CUPS queue (number 7); while the queue is shared, this printer counts as busy: the assistant sends automatic prints to the other printer until that print is restarted or cancelled, but prints sent to this printer by name still go into its queue. Check the printer, then restart or cancel that print on the CUPS page http://localhost:631/jobs, or with the command lp -i 7 -H restart or cancel 7."],
  ] as const)('words stopped jobs %j in English', (stopped, en) => {
    const attention = { code: 'jobStopped', message: 'Satu cetakan berhenti …', stopped } as unknown as Parameters<typeof attentionNote>[0];
    expect(attentionNote(attention)).toBe(attention.message);
    i18n.set('en');
    expect(attentionNote(attention)).toBe(en);
  });

  it('words a route note by its reason, naming the printer the note names', () => {
    const held = { routeNote: `Printer kedua: ${SILENT}`, routeReason: { code: 'spoolerSilent', role: 'second' } } as const;
    const plain = { routeNote: 'Printer utama sedang memproses cetakan', routeReason: null };
    expect(routeNote(held)).toBe(held.routeNote);
    i18n.set('en');
    expect(routeNote(held)).toBe(`Second printer: ${SILENT_EN}`);
    expect(routeNote(plain)).toBe(plain.routeNote);
    expect(routeNote({ routeNote: null, routeReason: null })).toBeNull();
  });

  it('words the note of a hand-over the last run left unfinished', () => {
    const note = 'Printer kedua: Asisten berhenti saat menyerahkan foto ini ke CUPS; cetakannya diperiksa begitu CUPS menjawab lagi';
    expect(routeNote({ routeNote: note, routeReason: null })).toBe(note);
    i18n.set('en');
    expect(routeNote({ routeNote: note, routeReason: null })).toBe(
      'Second printer: The assistant stopped while handing this photo to CUPS; its print is checked once CUPS answers again',
    );
  });

  // An automatic job placed on the second printer: the core's note and its code.
  it.each([
    ['sharedTurn', 'Antrean dibagi ke printer kedua', "Queue shared — the second printer's turn"],
    ['mainBusy', 'Printer utama sibuk — dialihkan ke printer kedua', 'Main printer busy — moved to the second printer'],
    ['mainNotReady', 'Printer utama belum siap — dikerjakan printer kedua', 'Main printer not ready — done by the second printer'],
  ] as const)('words the placement %s', (code, note, en) => {
    const placed = { routeNote: note, routeReason: { code, role: 'second' } } as const;
    expect(routeNote(placed)).toBe(note);
    i18n.set('en');
    expect(routeNote(placed)).toBe(en);
  });

  // Why a job waits, as the core notes it beside its code: the Indonesian
  // console keeps the core's note, the English one words it.
  const ctx = {
    roles: [{ role: 'second', deviceName: 'Photo_B' }],
    overflowBlocked: 'Belum ada printer kedua yang dipilih',
    overflowBlock: { code: 'noSecond', mainSheetWMm: 0, mainSheetHMm: 0, secondSheetWMm: 0, secondSheetHMm: 0 },
  } as unknown as NonNullable<Parameters<typeof routeNote>[1]>;
  it.each([
    ['awaitingRole', 'main', 'Menunggu printer utama dipilih', 'Waiting for a main printer to be chosen'],
    ['awaitingRole', 'second', 'Menunggu Printer kedua dipilih', 'Waiting for a second printer to be chosen'],
    ['roleBusy', 'main', 'Printer utama sedang memproses cetakan', 'The main printer is busy printing'],
    ['roleBusy', 'second', 'Printer kedua sedang memproses cetakan', 'The second printer is busy printing'],
    ['bothBusy', 'main', 'Kedua printer sedang memproses cetakan', 'Both printers are busy printing'],
    // Printers that print nothing now, named by what holds each of them.
    ['sheetHeld', 'main', 'Cetakan di Printer utama ditahan di antrean CUPS; Printer kedua sedang memproses cetakan',
      'A print on the main printer is held in its CUPS queue; the second printer is busy printing'],
    ['sheetHeld', 'second', 'Cetakan di Printer kedua ditahan di antrean CUPS; Printer utama sedang memproses cetakan',
      'A print on the second printer is held in its CUPS queue; the main printer is busy printing'],
    ['bothHeld', 'main', 'Cetakan di kedua printer ditahan di antrean CUPS', "A print is held in each printer's CUPS queue"],
    ['queuePaused', 'main', 'Antrean Printer utama dijeda di CUPS; Printer kedua sedang memproses cetakan',
      "The main printer's queue is paused in CUPS; the second printer is busy printing"],
    ['queuePaused', 'second', 'Antrean Printer kedua dijeda di CUPS; Printer utama sedang memproses cetakan',
      "The second printer's queue is paused in CUPS; the main printer is busy printing"],
    ['bothPaused', 'main', 'Antrean kedua printer dijeda di CUPS', "Both printers' queues are paused in CUPS"],
    ['heldAndPaused', 'main', 'Cetakan di Printer utama ditahan di antrean CUPS; antrean Printer kedua dijeda di CUPS',
      "A print on the main printer is held in its CUPS queue; the second printer's queue is paused in CUPS"],
    ['heldAndPaused', 'second', 'Cetakan di Printer kedua ditahan di antrean CUPS; antrean Printer utama dijeda di CUPS',
      "A print on the second printer is held in its CUPS queue; the main printer's queue is paused in CUPS"],
    ['sharingOff', 'main', 'Menunggu printer utama — pembagian antrean dimatikan', 'Waiting for the main printer — sharing the queue is off'],
    ['sharingBlocked', 'main', 'Belum ada printer kedua yang dipilih', 'Waiting for the main printer. Moving is off: No second printer has been chosen yet.'],
    ['printerGone', 'second', 'Printer kedua: printer tidak ditemukan di komputer ini — pilih lagi dengan tombol “Pilih printer” di Setup',
      'Second printer: the printer is not on this computer — choose it again with the “Choose a printer” button in Setup'],
    ['settingsRefused', 'main', 'Printer utama: setelan printer ditolak driver (x) — buka Setelan printer sekali lagi',
      'Main printer: the driver refused the printer settings — open “Change settings” once more'],
    ['refusingJobs', 'second', 'Printer kedua: Antrean printer ini menolak cetakan baru di komputer. Izinkan …',
      "Second printer: This printer's queue refuses new prints on the computer. Let the queue take prints again so the photos can print, on the CUPS page http://localhost:631/printers/Photo_B or with the command cupsaccept Photo_B."],
  ] as const)('words the waiting note %s (%s)', (code, role, note, en) => {
    const waiting = { routeNote: note, routeReason: { code, role } } as const;
    expect(routeNote(waiting, ctx)).toBe(note);
    i18n.set('en');
    expect(routeNote(waiting, ctx)).toBe(en);
  });

  it('keeps the core\'s note where the English needs the queue or the block it was not given', () => {
    i18n.set('en');
    for (const code of ['sharingBlocked', 'refusingJobs'] as const) {
      expect(routeNote({ routeNote: 'n', routeReason: { code, role: 'second' } })).toBe('n');
    }
  });

  // A split sheet's note names its copy and role before its placement note.
  it.each([
    ['Salinan 1 dari 3 · Printer utama', 'Copy 1 of 3 · Main printer'],
    ['Salinan 2 dari 3 · Printer kedua · Printer utama sibuk — dialihkan ke printer kedua', 'Copy 2 of 3 · Second printer · Main printer busy — moved to the second printer'],
    ['Salinan 2 dari 2 · Printer kedua · Antrean dibagi ke printer kedua', "Copy 2 of 2 · Second printer · Queue shared — the second printer's turn"],
    ['Salinan 2 dari 2 · Printer kedua · catatan lain', 'Copy 2 of 2 · Second printer · catatan lain'],
    ['Salinan 2 dari 2 · Printer ketiga', 'Salinan 2 dari 2 · Printer ketiga'],
  ])('words the split sheet note %s in English', (note, en) => {
    expect(routeNote({ routeNote: note, routeReason: null })).toBe(note);
    i18n.set('en');
    expect(routeNote({ routeNote: note, routeReason: null })).toBe(en);
  });

  // Notes the core writes in fixed words outside routing.
  it.each([
    ['Cetak ulang dari galeri', 'Reprinted from the gallery'],
    ['Cetak otomatis dimatikan — file disimpan, tidak dicetak', 'Auto-print was off — the file was saved, not printed'],
    ['Cetakan belum dikirim karena antrean tidak dapat disimpan. Periksa ruang disk.', 'Not sent yet: the queue could not be saved. Check the disk space.'],
  ])('words the known note %s', (note, en) => {
    expect(routeNote({ routeNote: note, routeReason: null })).toBe(note);
    i18n.set('en');
    expect(routeNote({ routeNote: note, routeReason: null })).toBe(en);
  });

  it('words a queue refusing jobs, a printer\'s problem and the fixed health details in English', () => {
    const refusing = { code: 'attention', message: 'Antrean printer ini menolak cetakan baru di komputer. Izinkan antreannya …' } as const;
    const problem = { code: 'attention', message: 'Printer ini melaporkan masalah. Periksa kertas, pita atau tinta, dan penutupnya.' } as const;
    const other = { code: 'attention', message: 'Pesan lain' } as const;
    const details = [
      ['Antrian dijeda di CUPS', 'Queue paused in CUPS'],
      ['Antrian tidak menerima cetakan baru di CUPS: Paper out', 'The queue takes no new prints in CUPS: Paper out'],
      ['Setelan printer belum pernah disimpan — buka setelan sekali', 'The printer settings were never saved — open the settings once'],
      ['Printer sedang diperbaiki', 'Printer sedang diperbaiki'],
    ] as const;
    expect(attentionNote(refusing, 'Photo_A')).toBe(refusing.message);
    for (const [detail] of details) expect(healthDetail({ kind: 'offline', detail })).toBe(detail);
    i18n.set('en');
    expect(attentionNote(refusing, 'Photo_A')).toMatch(/^This printer's queue refuses new prints.*cupsaccept Photo_A\.$/);
    expect(attentionNote(problem)).toBe('This printer reports a problem. Check the paper, the ribbon or ink, and the cover.');
    expect(attentionNote(other)).toBe(other.message);
    for (const [detail, en] of details) expect(healthDetail({ kind: 'offline', detail })).toBe(en);
    expect(healthDetail({ kind: 'ok' })).toBeNull();
  });

  // A job's stored error: the core's fixed texts in the console's words; any
  // other under what its state says went wrong, in English, kept as its detail.
  it.each<[Parameters<typeof jobError>[0], string | null, string | null, string | null]>([
    [{ state: 'unknownAfterSend', error: 'Assistant berhenti saat menyerahkan file ke spooler; hasil fisik tidak diketahui' },
      'Assistant berhenti saat menyerahkan file ke spooler; hasil fisik tidak diketahui',
      'The assistant stopped while handing this print to the print system; whether it came out is unknown.', null],
    [{ state: 'unknownAfterSend', error: 'Cetakan sudah tidak ada di antrean printer komputer, dan hasilnya tidak tercatat. Periksa hasil cetak sebelum mencetak ulang.' },
      'Cetakan sudah tidak ada di antrean printer komputer, dan hasilnya tidak tercatat. Periksa hasil cetak sebelum mencetak ulang.',
      "The print left this computer's printer queue without a recorded result. Check the printout before printing again.", null],
    [{ state: 'unknownAfterSend', error: 'Printer tidak melaporkan hasil cetakan ini. Periksa keluaran printer.' },
      'Printer tidak melaporkan hasil cetakan ini. Periksa keluaran printer.',
      "The printer did not report how this print went. Check the printer's output.", null],
    // the print system never confirmed the hand-over: it reported nothing,
    // whether the whole sheet went (the job keeps its ticket) or the sending
    // broke off and its cancel was not confirmed
    [{ state: 'unknownAfterSend', spoolerTicket: '17', error: 'Operasi cetak CUPS berakhir tanpa bukti penerimaan; hasil setelah pengiriman tidak diketahui' },
      'Operasi cetak CUPS berakhir tanpa bukti penerimaan; hasil setelah pengiriman tidak diketahui',
      'The assistant stopped while the whole photo waited for the print system to confirm it. It may have printed — check the printer before printing it again.', null],
    [{ state: 'unknownAfterSend', spoolerTicket: '17', error: 'CUPS tidak lagi mengenal cetakan yang sudah terkirim utuh, dan hasilnya tidak tercatat. Periksa hasil cetak sebelum mencetak ulang.' },
      'CUPS tidak lagi mengenal cetakan yang sudah terkirim utuh, dan hasilnya tidak tercatat. Periksa hasil cetak sebelum mencetak ulang.',
      'The whole photo went to the print system, but once it answered again it no longer knew the print, and no result was recorded. Check the printout before printing again.', null],
    // a held sheet names its CUPS job, and the way out, in either language
    [{ state: 'spoolerAccepted', spoolerTicket: '42', error: 'CUPS menahan cetakan ini di antrean printer (nomor 42); cetakan keluar setelah dilepas di halaman CUPS http://localhost:631/jobs atau dengan perintah lp -i 42 -H resume, atau batalkan dengan cancel 42.' },
      'CUPS menahan cetakan ini di antrean printer (nomor 42); cetakan keluar setelah dilepas di halaman CUPS http://localhost:631/jobs atau dengan perintah lp -i 42 -H resume, atau batalkan dengan cancel 42.',
      "The print system is holding this print in the printer's queue (number 42); it comes out once released on the CUPS page http://localhost:631/jobs or with the command lp -i 42 -H resume, or cancel it with cancel 42.", null],
    // a hold nobody asked for says the sheet may have printed, never that it comes out once released
    [{ state: 'spoolerAccepted', spoolerTicket: '43', error: 'CUPS menahan cetakan ini di antrean printer (nomor 43) tanpa diminta, setelah CUPS berhenti mendadak; cetakan ini mungkin sudah keluar atau masih sedang dicetak. Tunggu sampai printer berhenti mencetak, lalu periksa: bila belum tercetak, lepas di halaman CUPS http://localhost:631/jobs atau dengan perintah lp -i 43 -H resume; bila sudah, batalkan dengan cancel 43.' },
      'CUPS menahan cetakan ini di antrean printer (nomor 43) tanpa diminta, setelah CUPS berhenti mendadak; cetakan ini mungkin sudah keluar atau masih sedang dicetak. Tunggu sampai printer berhenti mencetak, lalu periksa: bila belum tercetak, lepas di halaman CUPS http://localhost:631/jobs atau dengan perintah lp -i 43 -H resume; bila sudah, batalkan dengan cancel 43.',
      "The print system is holding this print in the printer's queue (number 43) though nobody asked, after it stopped abruptly; this print may already have come out, or may still be printing. Wait until the printer has stopped printing, then check: if it has not printed, release it on the CUPS page http://localhost:631/jobs or with the command lp -i 43 -H resume; if it has, cancel it with cancel 43.", null],
    // a sheet told it may have printed, then cancelled in CUPS, is never worded as cancelled
    [{ state: 'unknownAfterSend', spoolerTicket: '43', error: 'Cetakan ini mungkin sudah keluar sebelum sisanya dibatalkan di CUPS. Periksa hasil cetak sebelum mencetak ulang.' },
      'Cetakan ini mungkin sudah keluar sebelum sisanya dibatalkan di CUPS. Periksa hasil cetak sebelum mencetak ulang.',
      'This print may already have come out before the rest of it was cancelled in the print system. Check the printout before printing again.', null],
    [{ state: 'failed', error: 'CUPS memutus pengiriman foto ini 5 kali berturut-turut, jadi foto ini tidak dicetak. Rincian terakhir: x' },
      'CUPS memutus pengiriman foto ini 5 kali berturut-turut, jadi foto ini tidak dicetak. Rincian terakhir: x',
      "The print system cut this photo's hand-over short 5 times in a row, so it was not printed. Check CUPS on this computer (systemctl status cups), then print the photo again from the Queue.",
      'CUPS memutus pengiriman foto ini 5 kali berturut-turut, jadi foto ini tidak dicetak. Rincian terakhir: x'],
    [{ state: 'unknownAfterSend', spoolerTicket: null, error: 'Operasi cetak CUPS berakhir tanpa bukti penerimaan; hasil setelah pengiriman tidak diketahui' },
      'Operasi cetak CUPS berakhir tanpa bukti penerimaan; hasil setelah pengiriman tidak diketahui',
      'Sending to the print system broke off, and cancelling the print there could not be confirmed. It may have printed — check the printer before printing it again.', null],
    [{ state: 'unknownAfterSend', error: 'job-stopped: kertas macet' }, 'job-stopped: kertas macet',
      'The print system reported a problem after the hand-over.', 'job-stopped: kertas macet'],
    [{ state: 'failed', error: 'Photo_A: printer hilang' }, 'Photo_A: printer hilang',
      'It failed before it reached the printer.', 'Photo_A: printer hilang'],
    [{ state: 'canceled', error: 'dibatalkan di CUPS' }, 'dibatalkan di CUPS', 'The print system cancelled this print.', 'dibatalkan di CUPS'],
    [{ state: 'completed', error: 'catatan lain' }, 'catatan lain', 'The assistant reported a problem with this print.', 'catatan lain'],
    [{ state: 'failed', error: null }, null, null, null],
    [{ state: 'failed', error: '' }, null, null, null],
  ])('words the job error %j', (job, id, en, detail) => {
    expect(jobError(job)).toEqual(id === null ? null : { text: id, detail: null });
    i18n.set('en');
    expect(jobError(job)).toEqual(en === null ? null : { text: en, detail });
  });

  // Where the operator looks (a lane, a row), a held sheet is named by its
  // number; only an accepted sheet with the core's held text is held.
  it.each<[string, Parameters<typeof heldSheet>[0], string | null, string | null]>([
    ['asked for', { state: 'spoolerAccepted', error: 'CUPS menahan cetakan ini di antrean printer (nomor 7); cetakan keluar …' },
      'Cetakan nomor 7 ditahan di antrean CUPS. Buka cetakan ini untuk cara melepas atau membatalkannya.',
      'Print number 7 is held in the CUPS queue. Open this print for how to release or cancel it.'],
    ['nobody asked', { state: 'spoolerAccepted', error: 'CUPS menahan cetakan ini di antrean printer (nomor 1234) tanpa diminta, setelah …' },
      'CUPS menahan cetakan nomor 1234 tanpa diminta; cetakan ini mungkin sudah keluar atau masih sedang dicetak. Tunggu sampai printer berhenti, lalu buka cetakan ini untuk langkahnya.',
      'CUPS is holding print number 1234 though nobody asked; it may already have come out or still be printing. Wait until the printer has stopped, then open this print for what to do.'],
    ['a sheet that ended', { state: 'completed', error: 'CUPS menahan cetakan ini di antrean printer (nomor 7); …' }, null, null],
    ['another error', { state: 'spoolerAccepted', error: 'Cetakan dibatalkan' }, null, null],
    ['the words elsewhere in a text', { state: 'spoolerAccepted', error: 'x: CUPS menahan cetakan ini di antrean printer (nomor 7)' }, null, null],
    ['no error', { state: 'spoolerAccepted', error: null }, null, null],
  ])('tells a held sheet: %s', (_, job, id, en) => {
    const held = heldSheet(job);
    expect(held && heldLine(held)).toBe(id);
    i18n.set('en');
    expect(held && heldLine(held)).toBe(en);
  });

  const step = (id: string, outcome: RefreshStep['outcome'], reason: string | undefined, detail = ''): RefreshStep =>
    ({ id, label: `label ${id}`, outcome, detail, tookMs: 3, ...(reason === undefined ? {} : { reason }) }) as RefreshStep;

  // The steps of "Check again" with the reasons the core gives each: what
  // each failing step found, in the console's language; an unknown or
  // missing reason falls back to the core's detail, an empty detail to the
  // step's name alone.
  it.each<[string, RefreshStep[], string, string, string]>([
    ['all fine', [step('adapters', 'ok', ''), step('devices', 'ok', '')], 'ok',
      'Semua diperiksa dan baik.', 'Everything was checked and is fine.'],
    ['CUPS silent', [step('adapters', 'ok', ''), step('queues', 'fail', 'spoolerSilent', '0 antrian terdeteksi'),
      step('roles', 'fail', 'spoolerSilent'), step('devices', 'fail', 'noTabletAnswered', '0 dari 1 membalas')], 'bad',
      'Ada masalah: Antrian printer — CUPS tidak menjawab atau tidak berjalan; Setelan driver — CUPS tidak menjawab atau tidak berjalan; Tablet terhubung — tidak ada tablet yang membalas.',
      'Something is wrong: Printer queues — CUPS is not answering or not running; Driver settings — CUPS is not answering or not running; Connected tablets — no tablet answered.'],
    ['no address, a doubt left unsaid', [step('adapters', 'fail', 'noAddress', 'Tidak ada alamat yang bisa dipakai'),
      step('queues', 'warn', 'noQueues')], 'bad',
      'Ada masalah: Alamat jaringan — tidak ada alamat jaringan yang bisa dipakai.',
      'Something is wrong: Network address — no usable network address.'],
    ['doubts only', [step('queues', 'warn', 'noQueues'), step('roles', 'warn', 'noRoleBound'),
      step('devices', 'warn', 'noTabletPaired')], 'warn',
      'Diperiksa. Perlu dilihat: Antrian printer — CUPS tidak punya antrian printer; Setelan driver — belum ada printer yang dipilih; Tablet terhubung — belum ada tablet yang terhubung.',
      'Checked. Worth a look: Printer queues — CUPS has no printer queue; Driver settings — no printer has been chosen yet; Connected tablets — no tablet has been paired yet.'],
    ['a printer in trouble', [step('roles', 'fail', 'roleTrouble', 'Printer utama: hilang')], 'bad',
      'Ada masalah: Setelan driver — printer yang dipilih perlu dicek — lihat kartunya di Setup.',
      'Something is wrong: Driver settings — a chosen printer needs checking — see its card in Setup.'],
    ['unknown or missing reason, unknown step', [step('roles', 'timeout', 'newCode', 'Printer utama: diam'),
      step('devices', 'fail', undefined, '0 dari 2 membalas'), step('udp', 'fail', '')], 'bad',
      'Ada masalah: Setelan driver — Printer utama: diam; Tablet terhubung — 0 dari 2 membalas; label udp.',
      'Something is wrong: Driver settings — Printer utama: diam; Connected tablets — 0 dari 2 membalas; label udp.'],
  ])('refresh toast: %s', (_, steps, tone, id, en) => {
    expect(refreshSummary(steps)).toEqual({ text: id, tone });
    i18n.set('en');
    expect(refreshSummary(steps)).toEqual({ text: en, tone });
  });

  const answer = (outcome: CalibrationAnswer['outcome'], message: string, printer = '', ticket = ''): CalibrationAnswer =>
    ({ outcome, printer, spoolerTicket: ticket, message });

  it.each<[string, CalibrationAnswer, string, string, string]>([
    ['sent', answer('sent', 'Lembar kalibrasi dikirim ke Photo_A (tiket spooler 17)', 'Photo_A', '17'), 'ok',
      'Lembar kalibrasi dikirim ke Photo_A (tiket spooler 17).', 'Calibration sheet sent to Photo_A (spooler ticket 17).'],
    ['no printer for the role', answer('noRoleBound', 'Peran ini belum terhubung ke printer mana pun'), 'bad',
      'Lembar kalibrasi tidak dikirim: pilih printer untuk peran ini dulu.',
      'The calibration sheet was not sent: choose a printer for this slot first.'],
    ['CUPS silent', answer('spoolerSilent', 'EXEC_FAILED: Sistem cetak (CUPS) tidak menjawab — periksa CUPS lalu coba lagi. Rincian: x'), 'bad',
      'Lembar kalibrasi tidak dikirim: CUPS tidak menjawab. Periksa CUPS di komputer ini (systemctl status cups), lalu coba lagi.',
      'The calibration sheet was not sent: CUPS is not answering. Check CUPS on this computer (systemctl status cups), then try again.'],
    ['printer unable to print', answer('roleUnavailable', 'ROLE_UNAVAILABLE: Studio RX1: printer hilang'), 'bad',
      'Lembar kalibrasi tidak dikirim: Studio RX1 tidak bisa mencetak sekarang — lihat kartunya.',
      'The calibration sheet was not sent: Studio RX1 cannot print now — see its card.'],
    ['a known code', answer('printFailed', 'NO_MEDIA: tanpa kertas'), 'bad',
      'Lembar kalibrasi tidak dikirim: Driver printer ini tidak melaporkan ukuran kertas apa pun.',
      "The calibration sheet was not sent: This printer's driver reports no paper size at all."],
    ['any other failure', answer('printFailed', 'RENDER_FAILED: disk penuh'), 'bad',
      'Lembar kalibrasi tidak dikirim: RENDER_FAILED: disk penuh', 'The calibration sheet was not sent: RENDER_FAILED: disk penuh'],
  ])('calibration sheet: %s', (_, a, tone, id, en) => {
    expect(calibrationSaid(a, 'Studio RX1')).toEqual({ text: id, tone });
    i18n.set('en');
    expect(calibrationSaid(a, 'Studio RX1')).toEqual({ text: en, tone });
  });
});
