import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type KestrovaBridge } from '../src/lib/bridge';
import { api } from '../src/lib/api';
import { reprintPhoto } from '../src/lib/gallery';
import { i18n } from '../src/lib/i18n.svelte';
import { Store, TOAST_MS } from '../src/lib/state.svelte';
import { EMPTY, type AppSnapshot, type Job, type RefreshStep } from '../src/lib/types';

type Answer = (args: Record<string, unknown>) => unknown;

/** A shell whose commands answer through `answers` and whose events are pushed by `emit`. */
function shell(answers: Record<string, Answer>) {
  const handlers = new Set<(p: unknown) => void>();
  const calls: string[] = [];
  const bridge: KestrovaBridge = {
    label: 'main',
    invoke: async (cmd, args) => {
      calls.push(cmd);
      const answer = answers[cmd];
      if (!answer) throw `Command ${cmd} not found`;
      return answer(args);
    },
    listen: async (_event, handler) => {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
    alert: async () => {},
    confirm: async () => true,
    openDialog: async () => null,
  };
  installBridge(bridge);
  return { calls, emit: (snap: AppSnapshot) => handlers.forEach((h) => h(snap)), handlers };
}

const snap = (over: Partial<AppSnapshot>): AppSnapshot => ({ ...EMPTY, ...over });
const step = (label: string, outcome: RefreshStep['outcome']): RefreshStep => ({
  id: label,
  label,
  outcome,
  detail: '',
  tookMs: 1,
  reason: '',
});
const job = (id: string, state: Job['state'], role: Job['role'] = 'main') => ({ id, state, role }) as Job;

afterEach(() => {
  installBridge(undefined);
  vi.useRealTimers();
});

describe('load', () => {
  it('keeps an event that arrived while the first read was pending', async () => {
    let release!: (s: AppSnapshot) => void;
    const s = shell({ get_snapshot: () => new Promise((r) => (release = r)) });
    const store = new Store();
    const loading = store.load();
    await vi.waitFor(() => expect(s.calls).toContain('get_snapshot'));
    s.emit(snap({ configRev: 7 }));
    release(snap({ configRev: 6 }));
    await loading;
    expect(store.snap.configRev).toBe(7);
  });

  it('takes the first read when no event came, and follows later events', async () => {
    const s = shell({ get_snapshot: () => snap({ configRev: 3 }) });
    const store = new Store();
    expect(store.loaded).toBe(false);
    await store.load();
    expect(store.snap.configRev).toBe(3);
    expect(store.loaded).toBe(true);
    s.emit(snap({ configRev: 4 }));
    expect(store.snap.configRev).toBe(4);
    store.dispose();
    expect(s.handlers.size).toBe(0);
  });

  it('fails without a shell and leaves the placeholder', async () => {
    const store = new Store();
    await expect(store.load()).rejects.toBeDefined();
    expect(store.snap).toBe(EMPTY);
    expect(store.loaded).toBe(false);
  });
});

describe('change', () => {
  it('shows the answer unless an event came while the command ran', async () => {
    let release!: (s: AppSnapshot) => void;
    const s = shell({
      get_snapshot: () => snap({ configRev: 1 }),
      set_overflow: () => new Promise((r) => (release = r)),
      clear_finished: () => snap({ configRev: 9 }),
    });
    const store = new Store();
    await store.load();

    const pending = store.change(() => api.setOverflow(false));
    await vi.waitFor(() => expect(s.calls).toContain('set_overflow'));
    s.emit(snap({ configRev: 3 }));
    release(snap({ configRev: 2 }));
    expect((await pending)?.configRev).toBe(2);
    expect(store.snap.configRev).toBe(3);

    await store.change(() => api.clearFinished());
    expect(store.snap.configRev).toBe(9);
    store.dispose();
  });

  it('keeps the snapshot when the command answers nothing', async () => {
    shell({ get_snapshot: () => snap({ configRev: 1 }), unbind_role: () => null });
    const store = new Store();
    await store.load();
    await store.change(() => api.unbindRole('main'), 'Dilepas.');
    expect(store.snap.configRev).toBe(1);
    expect(store.toast?.tone).toBe('ok');
    store.dispose();
  });

  it('answers null with a bad toast when the command fails', async () => {
    shell({ get_snapshot: () => snap({ configRev: 1 }), cancel_job: () => Promise.reject('Cetakan tidak ditemukan') });
    const store = new Store();
    await store.load();
    expect(await store.change(() => api.cancelJob('x'))).toBeNull();
    expect(store.toast?.tone).toBe('bad');
    expect(store.snap.configRev).toBe(1);
    store.dispose();
  });
});

describe('the photo dialog\'s reprint', () => {
  it('shows the answer as change does, and tells the outcome in the dialog, not as a toast', async () => {
    i18n.set('id');
    let release!: (s: AppSnapshot) => void;
    const s = shell({
      get_snapshot: () => snap({ configRev: 1 }),
      reprint_job: ({ copies }) =>
        copies === 2 ? new Promise((r) => (release = r)) : copies === 3 ? snap({ configRev: 5 }) : Promise.reject('Foto tidak ada'),
    });
    const store = new Store();
    await store.load();

    // An event that came while the command ran is newer than its answer.
    const pending = reprintPhoto(store, 'job-1', 2);
    await vi.waitFor(() => expect(s.calls).toContain('reprint_job'));
    s.emit(snap({ configRev: 3 }));
    release(snap({ configRev: 2 }));
    expect(await pending).toEqual({ ok: true, message: '2 salinan dikirim ke antrian cetak' });
    expect(store.snap.configRev).toBe(3);

    expect((await reprintPhoto(store, 'job-1', 3)).ok).toBe(true);
    expect(store.snap.configRev).toBe(5);

    expect(await reprintPhoto(store, 'job-1', 1)).toEqual({ ok: false, message: 'Foto tidak ada' });
    expect(store.snap.configRev).toBe(5);
    expect(store.toast).toBeNull();
    store.dispose();
  });
});

describe('refresh', () => {
  beforeEach(() => vi.useFakeTimers());

  it('runs once however often it is pressed', async () => {
    const s = shell({ refresh_all: () => [], get_snapshot: () => EMPTY });
    const store = new Store();
    await Promise.all([store.refresh(), store.refresh(), store.refresh()]);
    expect(s.calls.filter((c) => c === 'refresh_all')).toHaveLength(1);
    expect(store.refreshing).toBe(false);
  });

  it.each([
    [[step('Printer utama', 'ok')], 'Semua diperiksa dan baik.', 'ok'],
    [[step('Printer utama', 'warn'), step('mDNS', 'warn')], 'Diperiksa. Perlu dilihat: Printer utama; mDNS.', 'warn'],
    [[step('Printer utama', 'warn'), step('Printer kedua', 'timeout'), step('UDP', 'fail')], 'Ada masalah: Printer kedua; UDP.', 'bad'],
  ])('words the steps: %j', async (steps, text, tone) => {
    shell({ refresh_all: () => steps, get_snapshot: () => snap({ configRev: 9 }) });
    const store = new Store();
    await store.refresh();
    expect(store.toast).toMatchObject({ text, tone });
    expect(store.snap.configRev).toBe(9);
  });

  it('turns a failure into a bad toast and skips the rest', async () => {
    const s = shell({ refresh_all: () => Promise.reject('PANEL_FAILED') });
    const store = new Store();
    await store.refresh();
    expect(s.calls).toEqual(['refresh_all']);
    expect(store.toast).toMatchObject({ text: 'Dialog printer sistem tidak dapat dibuka.', tone: 'bad' });
    expect(store.refreshing).toBe(false);
  });
});

describe('toasts and run', () => {
  beforeEach(() => vi.useFakeTimers());

  it('gives a replacing toast its full time', () => {
    const store = new Store();
    store.say('satu');
    vi.advanceTimersByTime(3000);
    store.say('dua', 'warn');
    vi.advanceTimersByTime(TOAST_MS - 1);
    expect(store.toast).toMatchObject({ text: 'dua', tone: 'warn' });
    vi.advanceTimersByTime(1);
    expect(store.toast).toBeNull();
  });

  it('answers the result with a success toast, or null with the explained error', async () => {
    const store = new Store();
    await expect(store.run(Promise.resolve(5), 'Selesai')).resolves.toBe(5);
    expect(store.toast).toMatchObject({ text: 'Selesai', tone: 'ok' });
    await expect(store.run(() => Promise.reject('Error: state poisoned'))).resolves.toBeNull();
    expect(store.toast).toMatchObject({
      text: 'Terjadi kesalahan internal. Tutup dan buka lagi aplikasi ini.',
      tone: 'bad',
    });
  });
});

describe('derived lists', () => {
  it('tells what each printer does and what still waits', () => {
    const store = new Store();
    store.apply(
      snap({
        jobs: [
          job('a', 'queued', null),
          job('b', 'spoolerAccepted', 'second'),
          job('c', 'rendering', 'main'),
          job('d', 'spooling', 'main'),
          job('e', 'waitingPrinter', 'main'),
          job('f', 'completed', 'main'),
        ],
      }),
    );
    expect(store.running('main')?.id).toBe('c');
    expect(store.running('second')?.id).toBe('b');
    expect(store.active.map((j) => j.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(store.waiting.map((j) => j.id)).toEqual(['a', 'e']);
    expect([...store.onPrinter]).toEqual(['c', 'b']);
    expect(store.pending.map((j) => j.id)).toEqual(['a', 'd', 'e', 'f']);
  });
});

describe('a snapshot that brings the same jobs', () => {
  // Every snapshot arrives as fresh objects; the page keeps the ones it holds
  // for jobs that did not change, so keyed rows and derived lists stand still.
  const full = (id: string, over: Partial<Job> = {}) =>
    ({ ...job(id, 'queued', null), warnings: ['w'], printReport: { pages: 1 }, ...over }) as unknown as Job;
  const holds = { roles: [{ role: 'main', printer: 'P' }] } as unknown as Partial<AppSnapshot>;

  it('keeps the jobs array and the held notes\' inputs, which rows and lists are derived from', () => {
    const store = new Store();
    store.apply(snap({ ...holds, jobs: [full('a'), full('b'), full('c', { state: 'completed' })] }));
    const jobs = store.jobs;
    const heldInputs = store.holds;
    store.apply(snap({ ...structuredClone(holds), configRev: 2, jobs: [full('a'), full('b'), full('c', { state: 'completed' })] }));
    expect(store.snap.configRev).toBe(2);
    expect(store.jobs).toBe(jobs);
    expect(store.snap.jobs).toBe(jobs);
    expect(store.holds).toBe(heldInputs);
    // A change of a printer's binding does reach the held notes.
    store.apply(snap({ jobs: [full('a'), full('b'), full('c', { state: 'completed' })] }));
    expect(store.holds).not.toBe(heldInputs);
    expect(store.holds.roles).toEqual([]);
    expect(store.jobs).toBe(jobs);
  });

  it.each([
    ['a job changed', [full('a'), full('b', { state: 'rendering', role: 'main' }), full('c', { state: 'completed' })], [true, false, true]],
    ['a nested field changed', [full('a', { warnings: ['x'] }), full('b'), full('c', { state: 'completed' })], [false, true, true]],
    ['the order changed', [full('b'), full('a'), full('c', { state: 'completed' })], [true, true, true]],
    ['a job is new', [full('z'), full('a'), full('b'), full('c', { state: 'completed' })], [false, true, true, true]],
  ])('%s: a new list, the same objects for the jobs that did not change', (_case, next, kept) => {
    const store = new Store();
    store.apply(snap({ jobs: [full('a'), full('b'), full('c', { state: 'completed' })] }));
    const before = new Map(store.jobs.map((j) => [j.id, j]));
    const jobs = store.jobs;
    store.apply(snap({ jobs: next }));
    expect(store.jobs).not.toBe(jobs);
    expect(store.jobs).toEqual(next);
    expect(store.jobs.map((j) => j === before.get(j.id))).toEqual(kept);
    expect(store.waiting.map((j) => j.id)).toEqual(next.filter((j) => j.state === 'queued').map((j) => j.id));
  });

  it('keeps them too when a command answers the snapshot', async () => {
    shell({ cancel_job: () => snap({ jobs: [full('a'), full('b')] }) });
    const store = new Store();
    store.apply(snap({ jobs: [full('a'), full('b')] }));
    const jobs = store.jobs;
    await store.follow(() => api.cancelJob('a'));
    expect(store.jobs).toBe(jobs);
  });
});

describe('a photo tidy', () => {
  it('makes the commands it holds back say they wait, each for what it acts on, for as long as it runs', async () => {
    i18n.set('id');
    let finish!: (report: unknown) => void;
    const cancels: Array<() => void> = [];
    const s = shell({
      tidy_photos: () => new Promise((r) => (finish = r)),
      cancel_job: () => new Promise((r) => cancels.push(() => r(snap({})))),
    });
    const store = new Store();
    const running = store.tidy();
    await vi.waitFor(() => expect(s.calls).toEqual(['tidy_photos']));
    expect(store.tidying).toBe(true);
    expect(store.tidyWait('cancel:a')).toBeNull();

    // A cancel waits; another job's cancel is sent too, and a second click on
    // the same job's sends nothing.
    const first = store.hold('cancel:a', () => store.change(() => api.cancelJob('a')));
    const second = store.hold('cancel:b', () => store.change(() => api.cancelJob('b')));
    await expect(store.hold('cancel:a', () => store.change(() => api.cancelJob('a')))).resolves.toBeUndefined();
    await vi.waitFor(() => expect(s.calls).toEqual(['tidy_photos', 'cancel_job', 'cancel_job']));
    expect([store.busy('cancel:a'), store.busy('cancel:b'), store.busy('cancel:c')]).toEqual([true, true, false]);
    expect(store.tidyWait('cancel:a')).toBe('Menunggu perapian foto selesai…');
    expect(store.tidyWait('cancel:b')).toBe('Menunggu perapian foto selesai…');
    expect(store.tidyWait('cancel:c')).toBeNull();
    i18n.set('en');
    expect(store.tidyWait('cancel:a')).toBe('Waiting for the photo tidy to finish…');
    i18n.set('id');
    await expect(store.tidy()).resolves.toBeNull();
    expect(s.calls.filter((c) => c === 'tidy_photos')).toHaveLength(1);

    finish({ moved: 2, failed: 0, skippedBusy: 0, root: '/home/op/Kestrova' });
    await expect(running).resolves.toMatchObject({ moved: 2 });
    expect(store.tidying).toBe(false);
    expect(store.tidyWait('cancel:a')).toBeNull();
    expect(store.busy('cancel:a')).toBe(true);
    for (const answer of cancels) answer();
    await Promise.all([first, second]);
    expect(store.underway.size).toBe(0);
  });

  it('frees a command\'s name when it fails', async () => {
    shell({ unbind_role: () => Promise.reject('state poisoned') });
    const store = new Store();
    await expect(store.hold('release:main', () => api.unbindRole('main'))).rejects.toBe('state poisoned');
    expect(store.busy('release:main')).toBe(false);
  });

  it('ends with a bad toast when the tidy fails, and waits no more', async () => {
    i18n.set('id');
    shell({ tidy_photos: () => Promise.reject('transition poisoned') });
    const store = new Store();
    await expect(store.tidy()).resolves.toBeNull();
    expect(store.tidying).toBe(false);
    expect(store.toast?.tone).toBe('bad');
    expect(store.tidyWait('clearFinished')).toBeNull();
  });
});
