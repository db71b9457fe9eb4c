// Development simulator: a booth in a browser tab. When the console is opened
// in a plain browser with "?sim", this stands in for the desktop shell: it
// answers the page's commands and pushes the "snapshot" event as the core
// does, so the screens (above all the Queue screen and its print line) run
// unchanged without a printer, a tablet or the shell. Never loaded inside
// the application.
//
// Time: simulated time runs `speed` times as fast as real time from the
// moment the simulator loaded. Job times, timers and retirement use it;
// tablets' last-seen times, the bindings' update times and the report
// session's start use real time.
import { installBridge, type KestrovaBridge } from '../lib/bridge';
import type {
  AppSnapshot,
  Geometry,
  GalleryImage,
  Job,
  JobState,
  PrintReports,
  ReportRow,
  Role,
  RoleBinding,
  TodayCounts,
} from '../lib/types';

export type ScenarioName = 'rush' | 'calm' | 'event';

export interface Scenario {
  name: ScenarioName;
  /** New jobs per simulated minute. */
  arrivals: number;
  /** Jobs already waiting when the page opens, unless `seed` says otherwise. */
  seed: number;
}

export const SCENARIOS: Record<ScenarioName, Scenario> = {
  rush: { name: 'rush', arrivals: 6, seed: 9 },
  calm: { name: 'calm', arrivals: 0.8, seed: 0 },
  event: { name: 'event', arrivals: 2.6, seed: 3 },
};

/** Seconds one sheet takes on each printer. */
export const SHEET_SECONDS: Record<Role, number> = { main: 36, second: 42 };

export interface SimOptions {
  scenario: Scenario;
  printers: 1 | 2;
  speed: number;
  seed: number;
  platform: string;
}

export const STEP_MS = 250;
/** Time between a job's placement and the spooler taking it. */
const HANDOVER_MS = 1600;
const RENDER_MS = 600;
const RETIRE_MS = 20_000;
const RING = 8;

export const SHEET: Geometry = {
  sheetWMm: 101.6,
  sheetHMm: 152.4,
  printableWMm: 101.6,
  printableHMm: 152.4,
  marginXMm: 0,
  marginYMm: 0,
  dpiX: 300,
  dpiY: 300,
  borderless: true,
};

export const TABLETS = ['Tablet Lobby', 'Tablet Ballroom', 'iPad Photo Wall'] as const;
const PRINTERS: Record<Role, string> = { main: 'DNP DS-RX1HS', second: 'Epson L8050' };
const EVENT_NAME = 'Pernikahan Laras & Adit';

export const NOTE = {
  autoPrintOff: 'Cetak otomatis dimatikan — file disimpan, tidak dicetak',
  bothBusy: 'Kedua printer sedang memproses cetakan',
  mainBusy: 'Printer utama sedang memproses cetakan',
  shared: 'Antrean dibagi ke printer kedua',
  noMain: 'Belum ada printer utama yang dipilih',
  noSecond: 'Belum ada printer kedua yang dipilih',
  noPrinters: 'Belum ada printer utama dan printer kedua yang dipilih',
  unknownAfterSend:
    'Cetakan keluar dari antrean Windows saat printer melaporkan masalah. Periksa hasil cetak sebelum mencetak ulang.',
} as const;

const FINISHED: ReadonlySet<JobState> = new Set<JobState>([
  'completed',
  'failed',
  'rejected',
  'unknownAfterSend',
  'canceled',
]);
const ON_PRINTER: ReadonlySet<JobState> = new Set<JobState>(['rendering', 'spooling', 'spoolerAccepted']);

/** A whole number of at least 0 from a query value, or null. */
function count(value: string | null): number | null {
  if (value === null || value.trim() === '') return null;
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 ? Math.floor(n) : null;
}

export function readOptions(query: URLSearchParams): SimOptions {
  const name = query.get('sim');
  const scenario = name === 'rush' || name === 'calm' ? SCENARIOS[name] : SCENARIOS.event;
  const speedText = query.get('speed');
  const speed = speedText === null || speedText.trim() === '' ? NaN : Number(speedText);
  return {
    scenario,
    printers: query.get('printers') === '1' ? 1 : 2,
    speed: Number.isFinite(speed) && speed >= 0 ? speed : 6,
    seed: count(query.get('seed')) ?? scenario.seed,
    platform: query.get('platform') || 'windows',
  };
}

/** Year-month-day of a time, in UTC. */
function utcDay(ms: number): string {
  return new Date(ms).toISOString().slice(0, 10);
}

interface Timer {
  placedMs: number;
  doneMs: number;
  outcome: 'completed' | 'unknownAfterSend';
}

export class Simulator {
  /** Newest first. */
  jobs: Job[] = [];
  autoPrint = true;
  overflow = true;
  seq = 0;
  lastRole: Role | null = null;
  readonly bindings: RoleBinding[];
  readonly today: TodayCounts;
  readonly rings: Record<Role, number[]> = { main: [], second: [] };
  readonly timers = new Map<string, Timer>();

  constructor(
    readonly options: SimOptions,
    /** Real time when the simulator loaded. */
    readonly loadedAtMs: number,
  ) {
    const roles: Role[] = options.printers === 1 ? ['main'] : ['main', 'second'];
    this.bindings = roles.map((role) => binding(role, PRINTERS[role], loadedAtMs));
    this.today = {
      day: utcDay(loadedAtMs),
      completed: 148,
      spooled: 0,
      failed: 1,
      canceled: 2,
      unknown: 0,
      pending: 0,
      stored: 9,
      mainCompleted: 81,
      secondCompleted: 67,
    };
    const now = this.simNow(loadedAtMs);
    for (let i = 0; i < options.seed; i++) {
      const job = this.newJob(now);
      job.createdAtMs = now - (options.seed - i) * 4000;
      this.jobs.unshift(job);
      this.today.pending += job.copies;
    }
  }

  simNow(realNow: number): number {
    return Math.round(this.loadedAtMs + (realNow - this.loadedAtMs) * this.options.speed);
  }

  private bound(role: Role): boolean {
    return this.bindings.some((b) => b.role === role);
  }

  newJob(now: number): Job {
    this.seq += 1;
    const n = this.seq;
    const r = Math.random();
    const copies = r < 0.8 ? 1 : r < 0.95 ? 2 : 3;
    const printing = this.autoPrint;
    return {
      id: `sim-${n}`,
      clientJobId: `client-${n}`,
      deviceName: TABLETS[n % 3],
      target: 'auto',
      role: 'main',
      routeNote: printing ? null : NOTE.autoPrintOff,
      state: printing ? 'queued' : 'canceled',
      copies,
      copyGroupId: null,
      copyIndex: 0,
      copyTotal: 0,
      sourceW: 1200,
      sourceH: 1800,
      bytes: 4_200_000,
      mime: 'image/jpeg',
      sha256: '0'.repeat(64),
      frameWMm: 101.6,
      frameHMm: 152.4,
      outputIntent: 'borderless',
      eventId: 'sim-event',
      eventName: EVENT_NAME,
      reprintOf: null,
      spoolerTicket: null,
      printedGeometry: null,
      printedDeviceName: null,
      warnings: [],
      error: null,
      createdAtMs: now,
      finishedAtMs: printing ? null : now,
      sender: null,
      printReport: null,
      senderName: TABLETS[n % 3],
      routeReason: null,
    };
  }

  /** One tick of the booth at simulated time `now`. */
  step(now: number): void {
    this.arrive(now);
    this.progress(now);
    this.route(now);
    this.retire(now);
  }

  private arrive(now: number): void {
    const { arrivals } = this.options.scenario;
    const chance = (arrivals / 60_000) * STEP_MS * this.options.speed;
    if (!(Math.random() < chance)) return;
    const job = this.newJob(now);
    this.jobs.unshift(job);
    if (this.autoPrint) this.today.pending += job.copies;
    else this.today.stored += job.copies;
  }

  /** Runs one step at real time `realNow`. */
  tick(realNow: number): void {
    this.step(this.simNow(realNow));
  }

  private progress(now: number): void {
    for (const [id, timer] of this.timers) {
      const job = this.jobs.find((j) => j.id === id);
      if (!job) {
        this.timers.delete(id);
        continue;
      }
      const since = now - timer.placedMs;
      if (job.state === 'rendering') {
        if (since > RENDER_MS) job.state = 'spooling';
      } else if (job.state === 'spooling') {
        if (since > HANDOVER_MS) {
          job.state = 'spoolerAccepted';
          job.spoolerTicket = String(400 + this.seq);
          job.printedGeometry = { ...SHEET };
          job.printedDeviceName = this.bindings.find((b) => b.role === job.role)?.deviceName ?? null;
          this.today.pending -= job.copies;
          this.today.spooled += job.copies;
        }
      } else if (job.state === 'spoolerAccepted') {
        if (now >= timer.doneMs) {
          this.finish(job, timer, now);
          this.timers.delete(id);
        }
      }
    }
  }

  private finish(job: Job, timer: Timer, now: number): void {
    job.state = timer.outcome;
    job.finishedAtMs = now;
    this.today.spooled -= job.copies;
    if (timer.outcome === 'completed') {
      this.today.completed += job.copies;
      if (job.role === 'second') this.today.secondCompleted += job.copies;
      else this.today.mainCompleted += job.copies;
      const ring = this.rings[job.role ?? 'main'];
      ring.push((timer.doneMs - timer.placedMs - HANDOVER_MS) / job.copies);
      if (ring.length > RING) ring.shift();
    } else {
      this.today.unknown += job.copies;
      job.error = NOTE.unknownAfterSend;
    }
  }

  private route(now: number): void {
    const busy: Record<Role, boolean> = { main: false, second: false };
    for (const job of this.jobs) {
      if (job.role && ON_PRINTER.has(job.state)) busy[job.role] = true;
    }
    const sharing = this.overflow && this.bound('second');
    for (let i = this.jobs.length - 1; i >= 0; i--) {
      const job = this.jobs[i];
      if (job.state !== 'queued' && job.state !== 'waitingPrinter') continue;
      let role: Role | null = null;
      if (!busy.main && !busy.second && sharing && this.lastRole === 'main') role = 'second';
      else if (!busy.main) role = 'main';
      else if (sharing && !busy.second) role = 'second';
      if (role === null) {
        job.state = 'waitingPrinter';
        job.routeNote = sharing ? NOTE.bothBusy : NOTE.mainBusy;
        // As the core's snapshot does, the note carries its code for the English console.
        job.routeReason = { code: sharing ? 'bothBusy' : 'roleBusy', role: 'main' };
        continue;
      }
      this.lastRole = role;
      busy[role] = true;
      job.role = role;
      // As the core does: once placed, the job's deviceName is the queue's.
      job.deviceName = this.bindings.find((b) => b.role === role)?.deviceName ?? '';
      job.state = 'rendering';
      job.routeNote = role === 'second' ? NOTE.shared : null;
      job.routeReason = role === 'second' ? { code: 'sharedTurn', role: 'second' } : null;
      const share = 0.85 + Math.random() * 0.3;
      const doneMs = Math.round(now + HANDOVER_MS + SHEET_SECONDS[role] * share * 1000 * job.copies);
      const outcome = Math.random() < 0.03 ? 'unknownAfterSend' : 'completed';
      this.timers.set(job.id, { placedMs: now, doneMs, outcome });
    }
  }

  private retire(now: number): void {
    this.jobs = this.jobs.filter(
      (j) =>
        !(
          (j.state === 'completed' || j.state === 'canceled') &&
          j.finishedAtMs !== null &&
          j.finishedAtMs < now - RETIRE_MS
        ),
    );
  }

  cancel(jobId: string, now: number): void {
    const job = this.jobs.find((j) => j.id === jobId);
    if (!job || (job.state !== 'queued' && job.state !== 'waitingPrinter')) return;
    job.state = 'canceled';
    job.finishedAtMs = now;
    this.today.pending -= job.copies;
    this.today.canceled += job.copies;
  }

  clearFinished(): void {
    this.jobs = this.jobs.filter((j) => !FINISHED.has(j.state));
  }

  /** A role's sheet in millimetres, [0, 0] without a printer. */
  sheet(role: Role): [number, number] {
    const g = this.bindings.find((b) => b.role === role)?.geometry;
    return g ? [g.sheetWMm, g.sheetHMm] : [0, 0];
  }

  snapshot(realNow: number): AppSnapshot {
    const secondBound = this.bound('second');
    const mainBound = this.bound('main');
    const missing = !mainBound && !secondBound ? NOTE.noPrinters : !mainBound ? NOTE.noMain : NOTE.noSecond;
    const possible = mainBound && secondBound;
    return {
      server: {
        assistantId: 'sim',
        protocolVersion: 1,
        serving: true,
        port: 47115,
        addresses: [{ ip: '192.168.1.20', kind: 'wifi', adapter: 'Wi-Fi' }],
        discovery: {
          mdns: 'published',
          mdnsDetail: '',
          udp: 'published',
          udpDetail: '',
          localNetworkBlocked: false,
        },
      },
      roles: this.bindings.map((b) => ({ ...b, geometry: { ...b.geometry }, health: { ...b.health } })),
      devices: TABLETS.map((name, i) => ({
        deviceId: `tablet-${i}`,
        name,
        lastIp: `192.168.1.${30 + i}`,
        link: 'wifi',
        online: true,
        lastSeenMs: realNow,
      })),
      jobs: this.jobs.map((j) => ({
        ...j,
        warnings: [...j.warnings],
        printedGeometry: j.printedGeometry && { ...j.printedGeometry },
      })),
      overflow: this.overflow,
      overflowPossible: possible,
      overflowBlocked: possible ? null : missing,
      overflowBlock: possible
        ? null
        : {
            code: !mainBound && !secondBound ? 'noPrinters' : !mainBound ? 'noMain' : 'noSecond',
            mainSheetWMm: this.sheet('main')[0],
            mainSheetHMm: this.sheet('main')[1],
            secondSheetWMm: this.sheet('second')[0],
            secondSheetHMm: this.sheet('second')[1],
          },
      autoPrint: this.autoPrint,
      configRev: 1,
      mock: true,
      platform: this.options.platform,
      warnings: [],
      photoRoot: 'C:\\Users\\booth\\Kestrova',
      untidyPhotos: 0,
      drive: { root: '', ready: false, copied: 0, failed: 0, detail: '' },
      galleryRev: this.seq,
      live: null,
      today: { ...this.today },
      lanes: (['main', 'second'] as const).map((role) => {
        const ring = this.rings[role];
        return {
          role,
          sheetMs: ring.length === 0 ? null : Math.round(ring.reduce((a, b) => a + b, 0) / ring.length),
          samples: ring.length,
        };
      }),
    };
  }

  reports(): PrintReports {
    const t = this.today;
    const row: ReportRow = {
      id: 'sim-session',
      startedAtMs: this.loadedAtMs,
      endedAtMs: null,
      day: t.day,
      status: 'open',
      completed: t.completed,
      failed: t.failed,
      canceled: t.canceled,
      unknown: t.unknown,
      pending: t.pending,
      spooled: t.spooled,
      stored: t.stored,
    };
    return {
      currentSessionId: row.id,
      today: { ...t },
      current: row,
      rows: [{ ...row }],
      totalRows: 1,
      page: 1,
      pageSize: 20,
    };
  }

  /** The answer to one command of the page, at real time `realNow`. */
  answer(cmd: string, args: Record<string, unknown>, realNow: number): unknown {
    switch (cmd) {
      case 'get_snapshot':
        return this.snapshot(realNow);
      case 'get_job_thumbnail':
        return jobPicture(String(args.jobId ?? ''));
      case 'get_print_reports':
        return this.reports();
      case 'set_auto_print':
        this.autoPrint = Boolean(args.enabled);
        return this.snapshot(realNow);
      case 'set_overflow':
        this.overflow = Boolean(args.enabled);
        return this.snapshot(realNow);
      case 'cancel_job':
        this.cancel(String(args.jobId ?? ''), this.simNow(realNow));
        return this.snapshot(realNow);
      case 'clear_finished':
        this.clearFinished();
        return this.snapshot(realNow);
      case 'refresh_all':
      case 'list_gallery_events':
      case 'list_gallery_items':
      case 'drive_candidates':
      case 'live_displays':
        return [];
      default:
        return null;
    }
  }
}

function binding(role: Role, name: string, updatedAtMs: number): RoleBinding {
  return {
    role,
    deviceName: name.replace(/\s+/g, '_'),
    displayName: name,
    port: 'USB001',
    driver: name,
    driverVersion: 'sim',
    settingsBytes: 0,
    scalePercent: 100,
    copiesInDriver: 1,
    paperLabel: '4x6',
    geometry: { ...SHEET },
    health: { kind: 'ok' },
    updatedAtMs,
    driverBorderlessScale: null,
    attention: null,
  };
}

/**
 * The generated picture of a job: the number formed by the digits of its id
 * (1 when there are none or they make 0), a gradient tinted by that number
 * and the number itself.
 */
export function jobPictureSvg(jobId: string): string {
  const digits = jobId.replace(/\D/g, '').replace(/^0+/, '');
  const n = digits === '' ? '1' : digits;
  // 47 × n modulo 360, digit by digit so long ids stay exact.
  let rest = 0;
  for (const d of n) rest = (rest * 10 + Number(d)) % 360;
  const hue = (47 * rest) % 360;
  const hue2 = (hue + 60) % 360;
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="180" viewBox="0 0 120 180">' +
    '<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">' +
    `<stop offset="0" stop-color="hsl(${hue}, 70%, 78%)"/>` +
    `<stop offset="1" stop-color="hsl(${hue2}, 60%, 52%)"/>` +
    '</linearGradient></defs>' +
    '<rect width="120" height="180" fill="url(#g)"/>' +
    '<circle cx="44" cy="80" r="16" fill="#fff" fill-opacity="0.75"/>' +
    '<circle cx="78" cy="84" r="14" fill="#fff" fill-opacity="0.6"/>' +
    '<rect x="20" y="102" width="80" height="60" rx="26" fill="#fff" fill-opacity="0.45"/>' +
    '<text x="60" y="34" text-anchor="middle" font-family="sans-serif" font-size="18" font-weight="bold" fill="#fff">' +
    `#${n}</text></svg>`
  );
}

export function jobPicture(jobId: string): GalleryImage {
  return { base64: btoa(jobPictureSvg(jobId)), mime: 'image/svg+xml' };
}

type Handler = (payload: unknown) => void;

export function startSimulator(query: URLSearchParams): Simulator {
  const sim = new Simulator(readOptions(query), Date.now());
  // With time standing still nothing moves: the page's endless motion pauses.
  if (sim.options.speed === 0) document.documentElement.dataset.clock = 'stopped';
  const listeners = new Map<string, Set<Handler>>();

  const deliver = (event: string, payload: unknown) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
  };

  const bridge: KestrovaBridge & { emit(event: string, payload: unknown): Promise<void> } = {
    label: 'main',
    async invoke(cmd, args) {
      return sim.answer(cmd, args ?? {}, Date.now());
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => void set.delete(handler);
    },
    async emit(event, payload) {
      deliver(event, payload);
    },
    async alert(message) {
      window.alert(message);
    },
    async confirm(message) {
      return window.confirm(message);
    },
    async openDialog() {
      return null;
    },
  };
  installBridge(bridge);

  // What one snapshot costs the screen: from the push until a task that runs
  // after the page has flushed its updates.
  const channel = new MessageChannel();
  let pushedAt = 0;
  channel.port1.onmessage = () => {
    window.__kvPerfUpdate?.(performance.now() - pushedAt);
  };

  setInterval(() => {
    sim.tick(Date.now());
    pushedAt = performance.now();
    deliver('snapshot', sim.snapshot(Date.now()));
    channel.port2.postMessage(null);
  }, STEP_MS);

  return sim;
}

declare global {
  interface Window {
    __kvPerfUpdate?: (ms: number) => void;
  }
}
