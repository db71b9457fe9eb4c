import { afterEach, describe, expect, it } from 'vitest';
import {
  DRAWER_TONE,
  LIST_CAP,
  ROW_TONE,
  copyLabel,
  isDiverted,
  placementCopy,
  placementLine,
  queueList,
  resultNote,
  stepperPlan,
} from '../src/lib/queue';
import { i18n, t } from '../src/lib/i18n.svelte';
import { Store } from '../src/lib/state.svelte';
import { EMPTY, JOB_STATES, type Geometry, type Job, type JobState } from '../src/lib/types';

afterEach(() => i18n.set('id'));

let seq = 0;
function job(over: Partial<Job> = {}): Job {
  seq += 1;
  return {
    id: `j${seq}`,
    clientJobId: `c${seq}`,
    deviceName: 'Tablet A',
    target: 'auto',
    role: 'main',
    routeNote: null,
    state: 'queued',
    copies: 1,
    copyGroupId: null,
    copyIndex: 0,
    copyTotal: 1,
    sourceW: 1200,
    sourceH: 1800,
    bytes: 1000,
    mime: 'image/jpeg',
    sha256: 'ab',
    frameWMm: null,
    frameHMm: null,
    outputIntent: 'borderless',
    eventId: null,
    eventName: null,
    reprintOf: null,
    spoolerTicket: null,
    printedGeometry: null,
    printedDeviceName: null,
    warnings: [],
    error: null,
    createdAtMs: 1000,
    finishedAtMs: null,
    sender: null,
    printReport: null,
    senderName: 'Tablet A',
    routeReason: null,
    ...over,
  };
}

const ids = (jobs: Job[]) => jobs.map((j) => j.id);

describe('queueList', () => {
  it('puts jobs needing somebody first, then waiting oldest first, then the rest newest first', () => {
    const failedOld = job({ id: 'failedOld', state: 'failed', createdAtMs: 10, finishedAtMs: 50 });
    const unknownNew = job({ id: 'unknownNew', state: 'unknownAfterSend', createdAtMs: 20, finishedAtMs: 90 });
    const rejected = job({ id: 'rejected', state: 'rejected', createdAtMs: 70 }); // no finish: created counts
    const waitNew = job({ id: 'waitNew', state: 'queued', createdAtMs: 300 });
    const waitOld = job({ id: 'waitOld', state: 'waitingPrinter', createdAtMs: 100 });
    const done = job({ id: 'done', state: 'completed', createdAtMs: 5, finishedAtMs: 400 });
    const canceled = job({ id: 'canceled', state: 'canceled', createdAtMs: 6, finishedAtMs: 200 });
    const spooled = job({ id: 'spooled', state: 'spoolerAccepted', createdAtMs: 250 });
    const list = queueList([done, waitNew, failedOld, canceled, waitOld, unknownNew, spooled, rejected]);
    expect(ids(list.rows)).toEqual([
      'unknownNew', 'rejected', 'failedOld',
      'waitOld', 'waitNew',
      'done', 'spooled', 'canceled',
    ]);
    expect(list.hidden).toBe(0);
  });

  it('keeps snapshot order for equal keys', () => {
    const a = job({ id: 'a', createdAtMs: 5 });
    const b = job({ id: 'b', createdAtMs: 5 });
    const c = job({ id: 'c', state: 'failed', createdAtMs: 1, finishedAtMs: 9 });
    const d = job({ id: 'd', state: 'rejected', createdAtMs: 9 });
    expect(ids(queueList([b, a, d, c]).rows)).toEqual(['d', 'c', 'b', 'a']);
  });

  it('caps the list and counts what it left out', () => {
    const failed = [1, 2].map((n) => job({ id: `f${n}`, state: 'failed', finishedAtMs: n }));
    const waiting = Array.from({ length: 31 }, (_, n) => job({ id: `w${n}`, createdAtMs: 1000 - n }));
    const list = queueList([...waiting, ...failed]);
    expect(list.rows).toHaveLength(LIST_CAP);
    expect(ids(list.rows.slice(0, 3))).toEqual(['f2', 'f1', 'w30']);
    // the 28 oldest waiting ones make it; the three newest do not
    expect(ids(list.rows).includes('w2')).toBe(false);
    expect(ids(list.rows).at(-1)).toBe('w3');
    expect(list.hidden).toBe(3);
  });

  it('leaves out the job a lane shows, and takes it back once it ended', () => {
    const store = new Store();
    const onLane = job({ id: 'lane', state: 'spooling', role: 'main' });
    const second = job({ id: 'second', state: 'spoolerAccepted', role: 'main', createdAtMs: 2 });
    const waiting = job({ id: 'wait', state: 'queued', role: 'main' });
    store.apply({ ...EMPTY, jobs: [onLane, second, waiting] });
    // the lane shows the first running job of the role; a second one stays listed
    expect(ids(queueList(store.pending).rows)).toEqual(['wait', 'second']);

    store.apply({ ...EMPTY, jobs: [{ ...onLane, state: 'unknownAfterSend', finishedAtMs: 5 }, waiting] });
    expect(ids(queueList(store.pending).rows)).toEqual(['lane', 'wait']);
    store.apply({ ...EMPTY, jobs: [{ ...onLane, state: 'completed', finishedAtMs: 5 }, waiting] });
    expect(ids(queueList(store.pending).rows)).toEqual(['wait', 'lane']);
  });

  it('lists a sheet the print system holds among those needing somebody, also while its lane shows it', () => {
    const store = new Store();
    const held = job({
      id: 'held', state: 'spoolerAccepted', role: 'main', createdAtMs: 5,
      error: 'CUPS menahan cetakan ini di antrean printer (nomor 29); cetakan keluar setelah dilepas …',
    });
    const printing = job({ id: 'printing', state: 'spoolerAccepted', role: 'second', createdAtMs: 6 });
    const failed = job({ id: 'failed', state: 'failed', createdAtMs: 1, finishedAtMs: 2 });
    const waiting = job({ id: 'wait', state: 'queued', createdAtMs: 7 });
    store.apply({ ...EMPTY, jobs: [held, printing, failed, waiting] });
    expect(store.running('main')?.id).toBe('held');
    expect(ids(queueList(store.pending).rows)).toEqual(['held', 'failed', 'wait']);
    // let go, it prints on its lane and leaves the list
    store.apply({ ...EMPTY, jobs: [{ ...held, error: null }, printing, failed, waiting] });
    expect(ids(queueList(store.pending).rows)).toEqual(['failed', 'wait']);
  });
});

describe('tones', () => {
  it('reads a waiting or spooled job differently in the row and in the drawer', () => {
    const differ = JOB_STATES.filter((s) => ROW_TONE[s] !== DRAWER_TONE[s]);
    expect(differ.sort()).toEqual(['spoolerAccepted', 'waitingPrinter']);
    expect([ROW_TONE.waitingPrinter, DRAWER_TONE.waitingPrinter]).toEqual(['warn', 'busy']);
    expect([ROW_TONE.spoolerAccepted, DRAWER_TONE.spoolerAccepted]).toEqual(['ok', 'busy']);
  });

  it('never calls an uncertain outcome a failure', () => {
    expect(ROW_TONE.unknownAfterSend).toBe('warn');
    expect(DRAWER_TONE.unknownAfterSend).toBe('warn');
  });
});

describe('stepperPlan', () => {
  it.each<[JobState, number, number | null, string]>([
    ['receiving', 0, 0, 'none'],
    ['queued', 1, null, 'holding'],
    ['waitingPrinter', 1, null, 'holding'],
    ['rendering', 2, 2, 'none'],
    ['spooling', 3, 3, 'none'],
    // the spooler taking the bytes is not a printed sheet
    ['spoolerAccepted', 3, 3, 'none'],
    ['completed', 4, null, 'none'],
    ['rejected', 0, null, 'stopped'],
    ['failed', 0, null, 'stopped'],
    ['canceled', 0, null, 'stopped'],
    ['unknownAfterSend', 3, null, 'uncertain'],
  ])('%s', (state, reached, moving, marking) => {
    expect(stepperPlan(state)).toEqual({ reached, moving, marking });
  });
});

describe('copy wording', () => {
  it.each<[Partial<Job>, string, string | null]>([
    [{ copies: 1, copyIndex: 2, copyTotal: 3 }, 'Salinan 2/3', 'Salinan 2/3'],
    [{ copies: 3, copyIndex: 0, copyTotal: 1 }, '3 lembar', null],
    // a group that was not split prints its copies in one job
    [{ copies: 3, copyIndex: 1, copyTotal: 3 }, '3 lembar', null],
    // an index of 0 is not a sheet of a split group in the row
    [{ copies: 1, copyIndex: 0, copyTotal: 2 }, '1 lembar', 'Salinan 0/2'],
    [{ copies: 1, copyIndex: 1, copyTotal: 1 }, '1 lembar', null],
  ])('%j', (over, row, drawer) => {
    const j = job(over);
    expect(copyLabel(j)).toBe(row);
    expect(placementCopy(j)).toBe(drawer);
  });

  it('follows the language', () => {
    i18n.set('en');
    expect(copyLabel(job({ copies: 1, copyIndex: 1, copyTotal: 2 }))).toBe('Copy 1 of 2');
    expect(copyLabel(job({ copies: 2 }))).toBe('2 sheets');
  });
});

// Only a job that a printer's queue took (it has the print system's ticket)
// names the printer that did it.
describe('placement line', () => {
  const ASKED = ['Diminta: Otomatis', 'Asked for: Automatic'] as const;
  const DONE = ['Diminta: Otomatis · Dikerjakan: Printer kedua', 'Asked for: Automatic · Done by: Second printer'] as const;
  it.each<[string, Partial<Job>, readonly [string, string]]>([
    ['waiting in the queue', { state: 'queued' }, ASKED],
    ['waiting for its printer', { state: 'waitingPrinter' }, ASKED],
    ['being sent', { state: 'spooling' }, ASKED],
    ['being sent, its print system job made', { state: 'spooling', spoolerTicket: '12' }, ASKED],
    ['cancelled before a printer took it', { state: 'canceled' }, ASKED],
    ['failed before it was sent', { state: 'failed' }, ASKED],
    ['unknown, never taken by the print system', { state: 'unknownAfterSend' }, ASKED],
    ['unknown, with an empty ticket', { state: 'unknownAfterSend', spoolerTicket: '' }, ASKED],
    ['in the printer queue', { state: 'spoolerAccepted', spoolerTicket: '41' }, DONE],
    ['printed', { state: 'completed', spoolerTicket: '40' }, DONE],
    ['unknown after the print system took it', { state: 'unknownAfterSend', spoolerTicket: '7' }, DONE],
    ['cancelled in the printer queue', { state: 'canceled', spoolerTicket: '9' }, DONE],
  ])('%s', (_, over, [id, en]) => {
    const j = job({ target: 'auto', role: 'second', spoolerTicket: null, ...over });
    expect(placementLine(j)).toBe(id);
    i18n.set('en');
    expect(placementLine(j)).toBe(en);
  });
});

describe('isDiverted', () => {
  it.each<[Job['target'], Job['role'], boolean]>([
    ['auto', 'second', true],
    ['auto', 'main', false],
    ['second', 'second', false],
    ['auto', null, false],
  ])('target %s on %s', (target, role, moved) => {
    expect(isDiverted(job({ target, role }))).toBe(moved);
  });
});

// The drawer tells one story of an ended job: the unknown box and the
// "Actual result" line agree, in both languages.
describe('the drawer story', () => {
  const geometry: Geometry = {
    sheetWMm: 101.6, sheetHMm: 152.4, printableWMm: 97.6, printableHMm: 148.4,
    marginXMm: 2, marginYMm: 2, dpiX: 300, dpiY: 300, borderless: false,
  };

  it.each([
    ['id', /mungkin sudah tercetak, mungkin belum/, /periksa printer/i, /sudah diserahkan ke printer sebelum gagal|Belum sampai/],
    ['en', /may or may not have printed/, /check the printer/i, /had already reached the printer|not reached a printer/],
  ] as const)('an unknown outcome says it may or may not have printed, in %s', (locale, maybe, check, never) => {
    i18n.set(locale);
    for (const printedGeometry of [null, geometry]) {
      const said = [t('queue.unknownAfterSend'), resultNote(job({ state: 'unknownAfterSend', printedGeometry }))];
      for (const text of said) {
        expect(text).toMatch(maybe);
        expect(text).toMatch(check);
        expect(text).not.toMatch(never);
      }
    }
  });

  it.each<[Partial<Job>, string | null, string | null]>([
    [{ state: 'failed' }, 'Tidak sampai ke printer.', 'Did not reach a printer.'],
    [{ state: 'rejected' }, 'Tidak sampai ke printer.', 'Did not reach a printer.'],
    [{ state: 'canceled' }, 'Dibatalkan sebelum sampai ke printer.', 'Cancelled before it reached a printer.'],
    [{ state: 'canceled', printedGeometry: geometry }, null, null],
    [{ state: 'completed', printedGeometry: geometry }, null, null],
    [{ state: 'spoolerAccepted', printedGeometry: geometry }, null, null],
    [{ state: 'waitingPrinter' }, 'Belum sampai ke printer.', 'Has not reached a printer yet.'],
    [{ state: 'queued' }, 'Belum sampai ke printer.', 'Has not reached a printer yet.'],
  ])('the actual result of %j', (over, id, en) => {
    expect(resultNote(job(over))).toBe(id);
    i18n.set('en');
    expect(resultNote(job(over))).toBe(en);
  });
});
