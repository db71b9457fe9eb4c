import { afterEach, describe, expect, it } from 'vitest';
import { installBridge } from '../src/lib/bridge';
import { buildLanes, etaMinutes, etaMs, heldNote, laneNote, laneState, paceSeconds, sameCards, sheetsWaiting, stopReason, waitingQueue } from '../src/lib/printLine';
import { i18n, t } from '../src/lib/i18n.svelte';
import { MAX_ENTRIES, forgetThumbnail, peekThumbnail, thumbnail } from '../src/lib/thumbnails';
import { EMPTY, type AppSnapshot, type Job, type RoleBinding, type RoleHealth } from '../src/lib/types';

const bound = (role: 'main' | 'second', health: RoleHealth = { kind: 'ok' }, attention: RoleBinding['attention'] = null) =>
  ({ role, displayName: role, health, geometry: {}, attention }) as unknown as RoleBinding;
const PAUSED = { code: 'paused', message: 'Antrean printer ini dijeda di komputer.' } as const;
const JOB_STOPPED = { code: 'jobStopped', message: 'Satu cetakan berhenti di antrean CUPS printer ini (nomor 7).' } as const;
const SILENT = { code: 'spoolerSilent', message: 'Sistem cetak (CUPS) tidak menjawab atau tidak berjalan.' } as const;
// The core's held texts: a hold somebody asked for, and one nobody did.
const HELD = 'CUPS menahan cetakan ini di antrean printer (nomor 29); cetakan keluar setelah dilepas di halaman CUPS http://localhost:631/jobs atau dengan perintah lp -i 29 -H resume, atau batalkan dengan cancel 29.';
const UNASKED = 'CUPS menahan cetakan ini di antrean printer (nomor 31) tanpa diminta, setelah CUPS berhenti mendadak; cetakan ini mungkin sudah keluar atau masih sedang dicetak. Tunggu sampai printer berhenti mencetak, lalu periksa: bila belum tercetak, lepas di halaman CUPS http://localhost:631/jobs atau dengan perintah lp -i 31 -H resume; bila sudah, batalkan dengan cancel 31.';
const job = (id: string, over: Partial<Job> = {}) =>
  ({ id, state: 'queued', role: 'main', copies: 1, createdAtMs: 0, ...over }) as Job;
const snap = (over: Partial<AppSnapshot>): AppSnapshot => ({ ...EMPTY, overflowBlocked: null, ...over });
const paces = (main: number | null, second: number | null) => [
  { role: 'main' as const, sheetMs: main, samples: 1 },
  { role: 'second' as const, sheetMs: second, samples: 1 },
];

describe('laneState', () => {
  it.each<[string, RoleBinding | undefined, Job | undefined, string]>([
    ['a spooled job prints, even without a binding', undefined, job('a', { state: 'spoolerAccepted' }), 'printing'],
    ['any other running job is being sent', bound('main'), job('a', { state: 'rendering' }), 'sending'],
    ['no binding', undefined, undefined, 'off'],
    ['missing printer', bound('main', { kind: 'missing' }), undefined, 'blocked'],
    ['stale settings', bound('main', { kind: 'devmodeStale' }), undefined, 'blocked'],
    ['stopped queue', bound('main', { kind: 'offline' }), undefined, 'stopped'],
    ['needs review still prints', bound('main', { kind: 'needsReview' }), undefined, 'idle'],
    ['a job held in a stopped queue is not printing', bound('main', { kind: 'offline' }), job('a', { state: 'spoolerAccepted' }), 'stopped'],
    ['a printer reporting a problem stops its lane', bound('main', { kind: 'ok' }, PAUSED), job('a', { state: 'spooling' }), 'stopped'],
    ['a gone printer stays blocked with a job on it', bound('main', { kind: 'missing' }), job('a', { state: 'rendering' }), 'blocked'],
    // One job stopped in the print system: the queue goes on, the lane says which is true.
    ['one stopped job is not a stopped queue', bound('main', { kind: 'ok' }, JOB_STOPPED), undefined, 'jobStopped'],
    ['a stopped job is not printing', bound('main', { kind: 'ok' }, JOB_STOPPED), job('a', { state: 'spoolerAccepted' }), 'jobStopped'],
    ['a stopped queue wins over its stopped job', bound('main', { kind: 'offline' }, JOB_STOPPED), undefined, 'stopped'],
    // The print system itself does not answer: not a stopped queue, nor a sheet being sent.
    ['a silent print system', bound('main', { kind: 'ok' }, SILENT), undefined, 'silent'],
    ['a sheet caught by a silent print system is not being sent', bound('main', { kind: 'ok' }, SILENT), job('a', { state: 'spooling' }), 'silent'],
    // A sheet the print system holds is not printing, asked for or not.
    ['a held sheet', bound('main'), job('a', { state: 'spoolerAccepted', error: HELD }), 'held'],
    ['a sheet held though nobody asked', bound('main'), job('a', { state: 'spoolerAccepted', error: UNASKED }), 'held'],
    ['a stopped queue wins over its held sheet', bound('main', { kind: 'offline' }, PAUSED), job('a', { state: 'spoolerAccepted', error: HELD }), 'stopped'],
    ['another error on an accepted sheet still prints', bound('main'), job('a', { state: 'spoolerAccepted', error: 'lain' }), 'printing'],
  ])('%s', (_, binding, running, state) => expect(laneState(binding, running)).toBe(state));

  it('words stopped jobs in the printer\'s own text; its chip, in both languages, counts none', () => {
    // The text counts them (one queue may hold several); the chip claims no number.
    expect(stopReason(bound('main', { kind: 'ok' }, JOB_STOPPED))).toBe(JOB_STOPPED.message);
    expect(stopReason(bound('main'))).toBeNull();
    i18n.set('en');
    expect(t('printer.attention.jobStopped')).toBe('Print stopped');
    i18n.set('id');
    expect(t('printer.attention.jobStopped')).toBe('Cetakan terhenti');
  });
});

describe('laneNote', () => {
  it.each<[string, RoleBinding | undefined, string | null]>([
    ['a stopped job in its own words', bound('main', { kind: 'ok' }, JOB_STOPPED), JOB_STOPPED.message],
    ['a paused queue in its own words', bound('main', { kind: 'offline', detail: 'Paused' }, PAUSED), PAUSED.message],
    ['a gone printer says to choose it again', bound('main', { kind: 'missing' }), 'Pilih lagi printernya dengan tombol “Pilih printer” di Setup.'],
    ['a working printer says nothing', bound('main'), null],
    ['no printer says nothing', undefined, null],
  ])('%s', (_, binding, note) => {
    i18n.set('id');
    expect(laneNote(binding)).toBe(note);
  });

  it('names the button the gone printer is chosen with, in both languages', () => {
    const gone = bound('main', { kind: 'missing' });
    for (const lang of ['id', 'en'] as const) {
      i18n.set(lang);
      expect(laneNote(gone)).toContain(`“${t('printer.choose')}”`);
    }
    i18n.set('id');
  });
});

describe('a job held by a printer that cannot print', () => {
  const stopped = bound('main', { kind: 'offline', detail: 'Antrian dijeda di CUPS' }, PAUSED);
  const shared = { overflow: true, overflowBlocked: null };
  it.each<[string, Job, RoleBinding[], Partial<AppSnapshot>, string | null]>([
    ['a placed job gives the printer\'s own words', job('a', { state: 'spoolerAccepted' }), [stopped], shared, PAUSED.message],
    ['falls back to the health detail', job('a', { state: 'spooling' }), [bound('main', { kind: 'offline', detail: 'Antrian dijeda di CUPS' })], shared, 'Antrian dijeda di CUPS'],
    ['names the state without a reason', job('a', { state: 'rendering' }), [bound('main', { kind: 'missing' })], shared, 'Printer hilang'],
    ['says nothing on a working printer', job('a', { state: 'spoolerAccepted' }), [bound('main')], shared, null],
    ['a waiting job behind the one stopped printer', job('a', { state: 'waitingPrinter', target: 'auto' }), [stopped], shared, PAUSED.message],
    ['a waiting job the second printer can take', job('a', { state: 'queued', target: 'auto' }), [stopped, bound('second')], shared, null],
    ['a waiting job when sharing is off', job('a', { state: 'queued', target: 'auto' }), [stopped, bound('second')], { overflow: false, overflowBlocked: null }, PAUSED.message],
    ['a waiting job asked for the second printer', job('a', { state: 'queued', target: 'second' }), [stopped, bound('second')], shared, null],
    ['says nothing of a finished job', job('a', { state: 'completed' }), [stopped], shared, null],
    ['a queue with one stopped job still takes the others', job('a', { state: 'waitingPrinter', target: 'main' }), [bound('main', { kind: 'ok' }, JOB_STOPPED)], shared, null],
  ])('%s', (_, j, roles, over, note) => {
    i18n.set('id');
    expect(heldNote(j, { roles, ...shared, ...over })).toBe(note);
  });
});

describe('waiting queue', () => {
  it('orders oldest first and counts at least one sheet a job', () => {
    const q = waitingQueue([
      job('b', { createdAtMs: 5, copies: 3 }),
      job('x', { state: 'spooling' }),
      job('a', { createdAtMs: 1, state: 'waitingPrinter', copies: 0 }),
    ]);
    expect(q.map((j) => j.id)).toEqual(['a', 'b']);
    expect(sheetsWaiting(q)).toBe(4);
  });

  it('keeps the stack it drew while a snapshot brings the same cards', () => {
    const before = [job('a'), job('b', { copies: 2 })];
    // A fresh snapshot: new records of the same jobs, other fields moved on.
    expect(sameCards(before, [job('a', { state: 'waitingPrinter' }), job('b', { copies: 2 })])).toBe(before);
    const cases: Job[][] = [
      [job('a'), job('b', { copies: 3 })],
      [job('b', { copies: 2 }), job('a')],
      [job('a'), job('b', { copies: 2 }), job('c')],
    ];
    for (const next of cases) expect(sameCards(before, next)).toBe(next);
  });
});

describe('etaMs', () => {
  const lanesOf = (s: AppSnapshot) => buildLanes(s);
  it.each<[string, Partial<AppSnapshot>, number, number | null, Job['target']?]>([
    ['both idle and sharing: mean pace over two lanes',
      { roles: [bound('main'), bound('second')], lanes: paces(40_000, 44_000) }, 7, 147_000],
    ['not sharing: main alone', { roles: [bound('main'), bound('second')], lanes: paces(40_000, 44_000), overflow: false }, 7, 294_000],
    ['sharing blocked: main alone',
      { roles: [bound('main'), bound('second')], lanes: paces(40_000, 44_000), overflowBlocked: 'kertas berbeda' }, 7, 294_000],
    ['main not chosen, not sharing: the second lane works',
      { roles: [bound('second')], lanes: paces(null, 30_000), overflow: false }, 2, 60_000],
    ['no pace known', { roles: [bound('main')], lanes: paces(null, null) }, 3, null],
    ['no usable lane', { roles: [], lanes: paces(10_000, null) }, 3, null],
    ['automatic printing off', { roles: [bound('main')], lanes: paces(10_000, null), autoPrint: false }, 3, null],
    ['nothing waiting', { roles: [bound('main')], lanes: paces(10_000, null) }, 0, null],
    ['both queues stopped, one holding a job: no estimate',
      { roles: [bound('main', { kind: 'offline' }), bound('second', { kind: 'ok' }, PAUSED)], lanes: paces(1_000, 1_000),
        jobs: [job('held', { state: 'spoolerAccepted' })] }, 2, null],
    ['main stopped, second working: the second lane alone',
      { roles: [bound('main', { kind: 'offline' }), bound('second')], lanes: paces(40_000, 44_000) }, 3, 126_000],
    // A waiting job that only a stopped printer may take does not move, whatever the other lane does.
    ['main stopped with a sheet held, sharing blocked: no estimate',
      { roles: [bound('main', { kind: 'offline' }), bound('second')], lanes: paces(1_000, 1_000), overflowBlocked: 'kertas berbeda',
        jobs: [job('held', { state: 'spoolerAccepted' })] }, 1, null],
    ['main gone, not sharing: no estimate',
      { roles: [bound('main', { kind: 'missing' }), bound('second')], lanes: paces(null, 30_000), overflow: false }, 2, null],
    ['a job asked for the stopped main printer: no estimate',
      { roles: [bound('main', { kind: 'ok' }, PAUSED), bound('second')], lanes: paces(40_000, 44_000) }, 1, null, 'main'],
    ['one stopped job on the main queue: it still prints the others',
      { roles: [bound('main', { kind: 'ok' }, JOB_STOPPED)], lanes: paces(40_000, null) }, 3, 120_000, 'main'],
    // While the queue is shared, a printer whose sheet is held takes no more sheets.
    ['sharing, main\'s sheet held: the second lane alone',
      { roles: [bound('main'), bound('second')], lanes: paces(40_000, 44_000),
        jobs: [job('held', { state: 'spoolerAccepted', error: HELD })] }, 3, 126_000],
    ['sharing, a held sheet on each: no estimate',
      { roles: [bound('main'), bound('second')], lanes: paces(40_000, 44_000),
        jobs: [job('h1', { state: 'spoolerAccepted', error: HELD }), job('h2', { role: 'second', state: 'spoolerAccepted', error: UNASKED })] }, 3, null],
    ['not sharing: new sheets go past the held one',
      { roles: [bound('main'), bound('second')], lanes: paces(40_000, 44_000), overflow: false,
        jobs: [job('held', { state: 'spoolerAccepted', error: HELD })] }, 3, 126_000],
  ])('%s', (_, over, sheets, eta, target = 'auto') => {
    const s = snap(over);
    const queue = Array.from({ length: sheets }, (_, i) => job(`w${i}`, { target }));
    expect(etaMs(lanesOf(s), queue, s)).toBe(eta);
  });

  it('words the estimate in whole minutes rounded up, under a minute as soon', () => {
    expect([59_999, 60_000, 60_001, 147_000].map(etaMinutes)).toEqual([null, 1, 2, 3]);
    expect([400, 1_499, 1_500].map(paceSeconds)).toEqual([1, 1, 2]);
  });

  it('counts a lane from today and finds its running job', () => {
    const s = snap({
      roles: [bound('second')],
      today: { ...EMPTY.today, mainCompleted: 4, secondCompleted: 9 },
      jobs: [job('w'), job('r', { role: 'second', state: 'spoolerAccepted' })],
      lanes: paces(null, 8_000),
    });
    const [main, second] = buildLanes(s);
    expect([main.state, main.count, main.job, main.paceMs]).toEqual(['off', 4, undefined, null]);
    expect([second.state, second.count, second.job?.id, second.paceMs]).toEqual(['printing', 9, 'r', 8_000]);
  });
});

describe('preview cache', () => {
  afterEach(() => installBridge(undefined));

  function bridge(fail = new Set<string>()) {
    const calls: string[] = [];
    installBridge({
      label: 'main',
      invoke: async (_cmd, args) => {
        const id = (args as { jobId: string }).jobId;
        calls.push(id);
        if (fail.has(id)) throw 'Preview foto gagal dibuat';
        return { base64: id, mime: 'image/jpeg' };
      },
      listen: async () => () => {},
      alert: async () => {},
      confirm: async () => true,
      openDialog: async () => null,
    });
    return calls;
  }

  it('asks once for two callers at once, and keeps the answer', async () => {
    const calls = bridge();
    const [a, b] = await Promise.all([thumbnail('one'), thumbnail('one')]);
    expect(a).toBe('data:image/jpeg;base64,one');
    expect(b).toBe(a);
    expect(await thumbnail('one')).toBe(a);
    expect(calls).toEqual(['one']);
    forgetThumbnail('one');
    expect(peekThumbnail('one')).toBeNull();
  });

  it('asks again after a failure', async () => {
    const fail = new Set(['bad']);
    const calls = bridge(fail);
    await expect(thumbnail('bad')).rejects.toBeDefined();
    fail.clear();
    await expect(thumbnail('bad')).resolves.toMatch(/bad$/);
    expect(calls).toEqual(['bad', 'bad']);
  });

  it('drops the least recently used beyond its bound; a peek counts as use', async () => {
    bridge();
    for (let i = 0; i < MAX_ENTRIES; i += 1) await thumbnail(`p${i}`);
    expect(peekThumbnail('p0')).not.toBeNull(); // p0 is now the newest
    await thumbnail('p-new');
    expect(peekThumbnail('p0')).not.toBeNull();
    expect(peekThumbnail('p1')).toBeNull();
  });
});
