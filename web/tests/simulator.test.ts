import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  NOTE,
  Simulator,
  jobPictureSvg,
  readOptions,
  SCENARIOS,
  type SimOptions,
} from '../src/dev/simulator';
import type { AppSnapshot, Job } from '../src/lib/types';

const T0 = Date.UTC(2026, 4, 9, 14, 0, 0);

function sim(over: Partial<SimOptions> = {}): Simulator {
  return new Simulator({ scenario: SCENARIOS.rush, printers: 2, speed: 6, seed: 0, platform: 'windows', ...over }, T0);
}

/** Math.random answers these values in turn, then the last one for ever. */
function randomSequence(...values: number[]) {
  let i = 0;
  vi.spyOn(Math, 'random').mockImplementation(() => values[Math.min(i++, values.length - 1)]);
}

const byId = (s: Simulator, id: string) => s.jobs.find((j) => j.id === id) as Job;
/** Runs steps until real time `ms` after load, one every 250 ms. */
function runTo(s: Simulator, fromMs: number, toMs: number) {
  for (let t = fromMs + 250; t <= toMs; t += 250) s.tick(T0 + t);
}

afterEach(() => vi.restoreAllMocks());

describe('query', () => {
  it.each([
    ['sim=rush', { scenario: 'rush', printers: 2, speed: 6, seed: 9, platform: 'windows' }],
    ['sim=calm&printers=1&speed=0&seed=300&platform=macos', { scenario: 'calm', printers: 1, speed: 0, seed: 300, platform: 'macos' }],
    ['sim&printers=2&speed=&seed=&platform=', { scenario: 'event', printers: 2, speed: 6, seed: 3, platform: 'windows' }],
    ['sim=party&speed=2.5&seed=4', { scenario: 'event', printers: 2, speed: 2.5, seed: 4, platform: 'windows' }],
    ['sim=rush&speed=fast&seed=-3', { scenario: 'rush', printers: 2, speed: 6, seed: 9, platform: 'windows' }],
  ])('%s', (query, want) => {
    const o = readOptions(new URLSearchParams(query));
    expect({ ...o, scenario: o.scenario.name }).toEqual(want);
  });
});

describe('a job through the booth', () => {
  it('moves one stage a step at speed 6 and leaves a pace sample without the hand-over', () => {
    randomSequence(0.5);
    const s = sim({ seed: 1 });
    expect(s.jobs.map((j) => [j.id, j.state, j.createdAtMs])).toEqual([['sim-1', 'queued', T0 - 4000]]);
    expect(s.today.pending).toBe(1);

    s.tick(T0 + 250);
    const job = byId(s, 'sim-1');
    expect([job.state, job.role, job.routeNote]).toEqual(['rendering', 'main', null]);
    s.tick(T0 + 500);
    expect(job.state).toBe('spooling');
    s.tick(T0 + 750);
    expect(job.state).toBe('spoolerAccepted');
    expect([job.spoolerTicket, job.printedDeviceName, job.printedGeometry?.sheetHMm]).toEqual(['401', 'DNP_DS-RX1HS', 152.4]);
    expect([s.today.pending, s.today.spooled]).toEqual([0, 1]);

    // placed at simulated T0 + 1500; done 1600 + 36 s later, at T0 + 39100
    runTo(s, 750, 6500);
    expect(job.state).toBe('spoolerAccepted');
    s.tick(T0 + 6750);
    expect([job.state, job.finishedAtMs]).toEqual(['completed', T0 + 40_500]);
    const snap = s.snapshot(T0 + 6750);
    expect(snap.today).toMatchObject({ completed: 149, mainCompleted: 82, spooled: 0, pending: 0 });
    expect(snap.lanes).toEqual([
      { role: 'main', sheetMs: 36_000, samples: 1 },
      { role: 'second', sheetMs: null, samples: 0 },
    ]);

    // retired more than 20 s of simulated time after it ended
    runTo(s, 6750, 6750 + 3250);
    expect(s.jobs).toHaveLength(1);
    s.tick(T0 + 6750 + 3500);
    expect(s.jobs).toHaveLength(0);
  });

  it('ends uncertain when the printer reports a problem, and stays in the list', () => {
    // copies, then the placement's share and outcome
    randomSequence(0.5, 0.5, 0.5, 0.01, 0.5);
    const s = sim({ seed: 1 });
    runTo(s, 0, 10_000);
    const job = byId(s, 'sim-1');
    expect([job.state, job.error]).toEqual(['unknownAfterSend', NOTE.unknownAfterSend]);
    expect(s.today).toMatchObject({ unknown: 1, completed: 148, spooled: 0 });
    expect(s.rings.main).toEqual([]);
    runTo(s, 10_000, 30_000);
    expect(s.jobs).toHaveLength(1);
  });
});

describe('routing', () => {
  it('shares the queue with the second printer while overflow is on', () => {
    randomSequence(0.5);
    const s = sim({ seed: 4 });
    s.tick(T0 + 250);
    expect(s.jobs.map((j) => [j.id, j.role, j.state, j.routeNote]).reverse()).toEqual([
      ['sim-1', 'main', 'rendering', null],
      ['sim-2', 'second', 'rendering', NOTE.shared],
      ['sim-3', 'main', 'waitingPrinter', NOTE.bothBusy],
      ['sim-4', 'main', 'waitingPrinter', NOTE.bothBusy],
    ]);
  });

  it('sends the next job to the second printer when both are free and main took the last one', () => {
    randomSequence(0.5);
    const s = sim({ seed: 1 });
    s.lastRole = 'main';
    s.tick(T0 + 250);
    expect(byId(s, 'sim-1').role).toBe('second');
  });

  it.each<[string, Partial<SimOptions>, boolean]>([
    ['one printer', { printers: 1 }, false],
    ['overflow off', {}, true],
  ])('keeps every job on main with %s', (_name, over, overflowOff) => {
    randomSequence(0.5);
    const s = sim({ seed: 3, ...over });
    if (overflowOff) s.answer('set_overflow', { enabled: false }, T0);
    s.tick(T0 + 250);
    expect(s.jobs.map((j) => [j.role, j.state, j.routeNote]).reverse()).toEqual([
      ['main', 'rendering', null],
      ['main', 'waitingPrinter', NOTE.mainBusy],
      ['main', 'waitingPrinter', NOTE.mainBusy],
    ]);
    const snap = s.snapshot(T0) as AppSnapshot;
    expect([snap.overflowPossible, snap.overflowBlocked]).toEqual(
      over.printers === 1 ? [false, NOTE.noSecond] : [true, null],
    );
  });
});

describe('commands', () => {
  it('stores arrivals while automatic printing is off, and still drains the queue', () => {
    // the first step: an arrival (chance 0.15 at rush speed 6), one copy, then placement
    randomSequence(0.5, 0.01, 0.5);
    const s = sim({ seed: 1 });
    const answer = s.answer('set_auto_print', { enabled: false }, T0) as AppSnapshot;
    expect(answer.autoPrint).toBe(false);
    s.tick(T0 + 250);
    const arrived = byId(s, 'sim-2');
    expect([arrived.state, arrived.routeNote, arrived.finishedAtMs]).toEqual(['canceled', NOTE.autoPrintOff, T0 + 1500]);
    expect(s.today).toMatchObject({ stored: 10, pending: 1 });
    expect(byId(s, 'sim-1').state).toBe('rendering');
  });

  it('cancels only a waiting job, and answers the snapshot either way', () => {
    randomSequence(0.5);
    const s = sim({ seed: 3 });
    s.tick(T0 + 250);
    const printing = s.answer('cancel_job', { jobId: 'sim-1' }, T0 + 250) as AppSnapshot;
    expect(printing.jobs.find((j) => j.id === 'sim-1')?.state).toBe('rendering');
    const waiting = s.answer('cancel_job', { jobId: 'sim-3' }, T0 + 250) as AppSnapshot;
    expect(waiting.jobs.find((j) => j.id === 'sim-3')).toMatchObject({ state: 'canceled', finishedAtMs: T0 + 1500 });
    expect(waiting.today).toMatchObject({ pending: 2, canceled: 3 });
    expect((s.answer('cancel_job', { jobId: 'nope' }, T0) as AppSnapshot).today.canceled).toBe(3);

    const cleared = s.answer('clear_finished', {}, T0 + 250) as AppSnapshot;
    expect(cleared.jobs.map((j) => j.id)).toEqual(['sim-2', 'sim-1']);
  });

  it('answers the rest of the page with fixed records, empty lists or null', () => {
    const s = sim();
    expect(s.answer('get_print_reports', { view: 'daily', page: 3, pageSize: 50 }, T0)).toMatchObject({
      currentSessionId: 'sim-session',
      current: { id: 'sim-session', startedAtMs: T0, endedAtMs: null, day: '2026-05-09', status: 'open', completed: 148, stored: 9 },
      totalRows: 1,
      page: 1,
      pageSize: 20,
    });
    for (const cmd of ['refresh_all', 'list_gallery_events', 'list_gallery_items', 'drive_candidates', 'live_displays']) {
      expect(s.answer(cmd, {}, T0)).toEqual([]);
    }
    for (const cmd of ['configure_role', 'print_calibration', 'unbind_role', 'reveal_job_file', 'open_live_gallery']) {
      expect(s.answer(cmd, { role: 'main' }, T0)).toBeNull();
    }
    expect(s.answer('get_job_thumbnail', { jobId: 'sim-3', size: null }, T0)).toMatchObject({ mime: 'image/svg+xml' });
  });
});

describe('job pictures', () => {
  it.each([
    ['sim-12', '12', 204, 264],
    ['sim-0', '1', 47, 107],
    ['client', '1', 47, 107],
    ['sim-007', '7', 329, 29],
  ])('%s', (id, n, hue, hue2) => {
    const svg = jobPictureSvg(id);
    expect(svg).toContain(`hsl(${hue}, 70%, 78%)`);
    expect(svg).toContain(`hsl(${hue2}, 60%, 52%)`);
    expect(svg).toContain(`>#${n}</text>`);
    expect(atob(btoa(svg))).toBe(svg);
  });
});
