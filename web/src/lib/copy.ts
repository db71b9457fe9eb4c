// The operator's words for what the core reports: failed commands, a job's
// error and route note, a printer's attention and health, the connection
// status, and the conditions the core reports by a code beside its own
// Indonesian text (a silent print system, why a job waits or went to the
// second printer, why sharing is blocked, a calibration sheet, the checks of
// "Check again"), worded here in the console's language.
import { mm } from './format';
import { i18n, t } from './i18n.svelte';
import { DICT, type Key } from './strings';
import type {
  AppSnapshot,
  CalibrationAnswer,
  DiscoveryStatus,
  Job,
  JobState,
  JobTarget,
  OverflowBlock,
  PrinterAttention,
  RefreshStep,
  Role,
  RoleBinding,
  RoleHealth,
  RouteReasonCode,
  ServerStatus,
  StoppedJobs,
} from './types';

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

// A job's errors that the core writes in fixed words, tested in this order.
const KNOWN_JOB_ERRORS: ReadonlyArray<readonly [string, Key]> = [
  ['Assistant berhenti saat menyerahkan file ke spooler', 'queue.error.handoverInterrupted'],
  ['sudah tidak ada di antrean printer komputer', 'queue.error.gone'],
  ['Printer tidak melaporkan hasil cetakan ini', 'queue.error.noAnswer'],
  ['CUPS tidak lagi mengenal cetakan yang sudah terkirim utuh', 'queue.error.forgotten'],
  ['mungkin sudah keluar sebelum sisanya dibatalkan di CUPS', 'queue.error.canceledMayHavePrinted'],
];

// The core's texts that name a CUPS job or a count: worded with that number.
// A hold nobody asked for (CUPS came back from an abrupt stop holding a sheet
// it may have printed already) says so right after the number.
const HELD = /^CUPS menahan cetakan ini di antrean printer \(nomor (\d+)\)( tanpa diminta)?/;
const CUT_TOO_OFTEN = /^CUPS memutus pengiriman foto ini (\d+) kali berturut-turut/;

// The core's text of a hand-over that the print system never confirmed. It
// reports nothing of the print system: either the assistant stopped while
// the whole sheet waited for the print system's answer (the job keeps the
// print system's ticket), or, in records of older versions, the sending
// broke off and cancelling the print system's job could not be confirmed (no
// ticket kept).
const UNCONFIRMED = 'Operasi cetak CUPS berakhir tanpa bukti penerimaan';

/** The key of the first known text that `text` holds, or null. */
function known(text: string, table: ReadonlyArray<readonly [string, Key]>): Key | null {
  const lower = text.toLowerCase();
  for (const [needle, key] of table) {
    if (lower.includes(needle.toLowerCase())) return key;
  }
  return null;
}

// The core's fixed texts, each the Indonesian phrase of its key: a `{name}`
// stands for what the core names or appends (a port, a path, an error of the
// system's), kept as it came. Tested in this order: the longer text before
// the shorter one it begins with.
const FAILURES = (Object.keys(DICT) as Key[]).filter((k) => k.startsWith('failure.'));
const WARNINGS = (Object.keys(DICT) as Key[]).filter((k) => k.startsWith('warning.'));

const patterns = new Map<Key, RegExp>();

/** The Indonesian phrase of `key` as a pattern, each `{name}` a named group. */
function patternOf(key: Key): RegExp {
  let pattern = patterns.get(key);
  if (!pattern) {
    const source = DICT[key].id
      .split(/(\{[A-Za-z0-9_]+\})/)
      .map((part) => {
        const name = /^\{([A-Za-z0-9_]+)\}$/.exec(part)?.[1];
        return name ? `(?<${name}>[\\s\\S]*?)` : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      })
      .join('');
    pattern = new RegExp(`^${source}$`);
    patterns.set(key, pattern);
  }
  return pattern;
}

// The role labels the core writes into its texts.
const ROLE_LABELS: Readonly<Record<string, Role>> = { 'Printer utama': 'main', 'Printer kedua': 'second' };

/**
 * `text` in English when it is one of the core's fixed texts of `keys`; what
 * it names or appends stays as it came, but a printer's role label or a
 * fixed text of its own (`why`) is worded too. Null for any other text.
 */
function wordFixed(text: string, keys: readonly Key[]): string | null {
  for (const key of keys) {
    const found = patternOf(key).exec(text);
    if (!found) continue;
    const values: Record<string, string> = { ...found.groups };
    if (values.printer !== undefined && Object.hasOwn(ROLE_LABELS, values.printer)) {
      values.printer = roleLabel(ROLE_LABELS[values.printer]);
    }
    if (values.why) values.why = wordFixed(values.why, FAILURES) ?? values.why;
    return t(key, values);
  }
  return null;
}

/**
 * The operator's text for a failed command. The known texts are replaced,
 * and the English console words the core's fixed texts; anything else is
 * shown as it came rather than guessed at.
 */
export function explainError(failure: unknown): string {
  const text = String(failure ?? '').replace(/^Error:\s*/, '');
  if (i18n.locale === 'en') {
    const worded = wordFixed(text, FAILURES);
    if (worded) return worded;
  }
  const key = known(text, KNOWN_ERRORS);
  if (key) return t(key);
  return text === '' ? t('error.unknown') : text;
}

/** One of the app's warnings, its fixed words in the console's language. */
export function warningText(warning: string): string {
  return i18n.locale === 'en' ? (wordFixed(warning, WARNINGS) ?? warning) : warning;
}

// What went wrong, by the job's state, above an error text of the core's own.
const ERROR_BY_STATE: Partial<Record<JobState, Key>> = {
  failed: 'queue.error.failed',
  unknownAfterSend: 'queue.error.unknownAfterSend',
  canceled: 'queue.error.canceled',
};

export interface JobError {
  text: string;
  /** The core's own text, when `text` only says what kind of trouble it was. */
  detail: string | null;
}

/**
 * A job's stored error in the console's words: a fixed text of the core is
 * worded in the console's language; any other stays as it came, which the
 * English console puts under what its state says went wrong.
 */
export function jobError(job: Pick<Job, 'state' | 'error'> & Partial<Pick<Job, 'spoolerTicket'>>): JobError | null {
  if (!job.error) return null;
  if (job.error.startsWith(UNCONFIRMED)) {
    return { text: t(job.spoolerTicket ? 'queue.error.unconfirmed' : 'queue.error.unconfirmedCancel'), detail: null };
  }
  const key = known(job.error, KNOWN_JOB_ERRORS);
  if (key) return { text: t(key), detail: null };
  const held = HELD.exec(job.error);
  if (held) {
    if (i18n.locale !== 'en') return { text: job.error, detail: null };
    return { text: t(held[2] ? 'queue.error.heldUnasked' : 'queue.error.held', { n: held[1] }), detail: null };
  }
  const cuts = CUT_TOO_OFTEN.exec(job.error);
  if (cuts && i18n.locale === 'en') return { text: t('queue.error.cutTooOften', { n: cuts[1] }), detail: job.error };
  if (i18n.locale !== 'en') return { text: job.error, detail: null };
  return { text: t(ERROR_BY_STATE[job.state] ?? 'queue.error.other'), detail: job.error };
}

/** A sheet CUPS holds in its printer's queue: its CUPS number, and whether nobody asked for the hold. */
export interface HeldSheet {
  number: string;
  unasked: boolean;
}

/**
 * The hold of a job's sheet when the core says CUPS holds it (the job stays
 * accepted meanwhile, its error the core's held text); else null.
 */
export function heldSheet(job: Pick<Job, 'state' | 'error'>): HeldSheet | null {
  if (job.state !== 'spoolerAccepted' || !job.error) return null;
  const found = HELD.exec(job.error);
  return found ? { number: found[1], unasked: found[2] !== undefined } : null;
}

/**
 * The short line of a held sheet where the operator looks (its lane, its
 * row): its number, and that opening it shows the way out; a hold nobody
 * asked for says first that the sheet may have printed.
 */
export function heldLine(held: HeldSheet): string {
  return t(held.unasked ? 'line.heldUnaskedNote' : 'line.heldNote', { n: held.number });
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

// The core's fixed attention texts of code `attention`: a queue refusing new
// jobs begins with this lead whichever queue it names; a problem the printer
// reports reads exactly so.
const REFUSING_LEAD = 'Antrean printer ini menolak cetakan baru di komputer.';
const PROBLEM = 'Printer ini melaporkan masalah. Periksa kertas, pita atau tinta, dan penutupnya.';

/**
 * What a printer's attention says. A print system that does not answer, a
 * printer offline, a paused queue or one refusing new jobs (`queue` names
 * it) and a problem the printer reports are the core's fixed texts, worded
 * here in the console's language; stopped jobs are worded from the numbers
 * the core gives beside its text.
 */
export function attentionNote(attention: PrinterAttention, queue?: string): string | null {
  if (attention.code === 'spoolerSilent') return t('printer.silentNote');
  if (i18n.locale === 'en') {
    if (attention.code === 'offline') return t('printer.offlineNote');
    if (attention.code === 'paused' && queue) return t('printer.pausedNote', { queue });
    if (attention.code === 'attention' && queue && attention.message.startsWith(REFUSING_LEAD)) {
      return t('printer.refusingNote', { queue });
    }
    if (attention.code === 'attention' && attention.message === PROBLEM) return t('printer.problemNote');
    if (attention.code === 'jobStopped' && attention.stopped && attention.stopped.jobs.length > 0) {
      return stoppedNote(attention.stopped);
    }
  }
  return attention.message || null;
}

/** Each of `items` listed as "a", "a and b", "a, b and c". */
function listed(items: readonly string[]): string {
  if (items.length < 2) return items.join('');
  return `${items.slice(0, -1).join(', ')} ${t('printer.stopped.and')} ${items[items.length - 1]}`;
}

/** What a queue's stopped jobs mean and how to restart or cancel them, by their numbers. */
function stoppedNote({ route, jobs, holding }: StoppedJobs): string {
  const one = jobs.length === 1;
  const numbers = listed(jobs.map(String));
  const them = t(one ? 'printer.stopped.it' : 'printer.stopped.them');
  const lead = one
    ? t('printer.stopped.one', { number: jobs[0] })
    : t('printer.stopped.many', { count: jobs.length, numbers });
  const held = holding.length === 0 || holding.length === jobs.length
    ? them
    : t('printer.stopped.numbered', { numbers: listed(holding.map(String)) });
  const what = route === 'elsewhere'
    ? t('printer.stopped.elsewhere', { held })
    : t(route === 'pinnedOnly' ? 'printer.stopped.pinnedOnly' : 'printer.stopped.here');
  // One restart a job, one cancel for them all.
  const restart = listed(jobs.map((n) => `lp -i ${n} -H restart`)) + (one ? '' : ',');
  return t('printer.stopped.note', { lead, what, them, restart, cancel: jobs.join(' ') });
}

// A printer's health details that the core writes in fixed words; a queue
// refusing jobs may have CUPS's own reason after ": ", kept as it came.
const PAUSED_DETAIL = 'Antrian dijeda di CUPS';
const REFUSING_DETAIL = 'Antrian tidak menerima cetakan baru di CUPS';
const NEVER_SAVED_DETAIL = 'Setelan printer belum pernah disimpan — buka setelan sekali';

/** A printer's health detail in the console's words when the core wrote it; CUPS's own reasons as they came. */
export function healthDetail(health: RoleHealth): string | null {
  const detail = health.detail;
  if (!detail) return null;
  if (detail === PAUSED_DETAIL) return t('printer.detail.paused');
  if (detail === NEVER_SAVED_DETAIL) return t('printer.detail.neverSaved');
  if (detail.startsWith(REFUSING_DETAIL)) return t('printer.detail.refusing') + detail.slice(REFUSING_DETAIL.length);
  return detail;
}

const sheetSize = (w: number, h: number) => `${mm(w)} x ${mm(h)} mm`;

/**
 * Why sharing is blocked, in the console's language from the core's code
 * (naming the role without a printer, or both sheets); the core's own words
 * when it sent no code.
 */
export function overflowReason(blocked: string | null, block: OverflowBlock | null): string | null {
  if (!blocked) return null;
  switch (block?.code) {
    case 'noPrinters':
      return t('overflow.noPrinters');
    case 'noMain':
      return t('overflow.noMain');
    case 'noSecond':
      return t('overflow.noSecond');
    case 'samePrinter':
      return t('overflow.samePrinter');
    case 'paperDiffers':
      return t('overflow.paperDiffers', {
        main: sheetSize(block.mainSheetWMm, block.mainSheetHMm),
        second: sheetSize(block.secondSheetWMm, block.secondSheetHMm),
      });
    default:
      return blocked;
  }
}


// The notes of an automatic job placed on the second printer, by their code.
const PLACED: Partial<Record<RouteReasonCode, Key>> = {
  sharedTurn: 'queue.placed.sharedTurn',
  mainBusy: 'queue.placed.mainBusy',
  mainNotReady: 'queue.placed.mainNotReady',
};

// A hand-over the last run left unfinished, waiting for CUPS to answer.
const INTERRUPTED_NOTE = /^(Printer utama|Printer kedua): Asisten berhenti saat menyerahkan foto ini ke CUPS; cetakannya diperiksa begitu CUPS menjawab lagi$/;

// Route notes the core writes in fixed words outside routing.
const KNOWN_NOTES: Readonly<Record<string, Key>> = {
  'Cetak ulang dari galeri': 'queue.note.reprint',
  'Cetak otomatis dimatikan — file disimpan, tidak dicetak': 'queue.note.autoPrintOff',
  'Cetakan belum dikirim karena antrean tidak dapat disimpan. Periksa ruang disk.': 'queue.note.handoverNotStored',
};

/** What the snapshot says of the printers, for the notes that name a queue or why sharing is blocked. */
export type NoteContext = Pick<AppSnapshot, 'roles' | 'overflowBlocked' | 'overflowBlock'>;

/** Why a job waits, in English by its reason code; null when the English needs what `ctx` lacks. */
function waitNote(job: Pick<Job, 'routeNote'>, role: Role, code: RouteReasonCode, ctx?: NoteContext): string | null {
  const printer = roleLabel(role);
  switch (code) {
    case 'awaitingRole':
      return t(role === 'main' ? 'queue.wait.awaitingMain' : 'queue.wait.awaitingSecond');
    case 'roleBusy':
      return t(role === 'main' ? 'queue.wait.mainBusy' : 'queue.wait.secondBusy');
    case 'bothBusy':
      return t('queue.wait.bothBusy');
    case 'sheetHeld':
      return t(role === 'main' ? 'queue.wait.mainHeld' : 'queue.wait.secondHeld');
    case 'queuePaused':
      return t(role === 'main' ? 'queue.wait.mainPaused' : 'queue.wait.secondPaused');
    case 'heldAndPaused':
      return t(role === 'main' ? 'queue.wait.mainHeldSecondPaused' : 'queue.wait.secondHeldMainPaused');
    case 'bothHeld':
      return t('queue.wait.bothHeld');
    case 'bothPaused':
      return t('queue.wait.bothPaused');
    case 'sharingOff':
      return t('queue.wait.sharingOff');
    case 'sharingBlocked': {
      const reason = ctx ? overflowReason(ctx.overflowBlocked ?? job.routeNote, ctx.overflowBlock) : null;
      return reason ? t('queue.wait.sharingBlocked', { reason }) : null;
    }
    case 'printerGone':
      return `${printer}: ${t('queue.wait.printerGone')}`;
    case 'settingsRefused':
      return `${printer}: ${t('queue.wait.settingsRefused')}`;
    case 'refusingJobs': {
      const queue = ctx?.roles.find((b: RoleBinding) => b.role === role)?.deviceName;
      return queue ? `${printer}: ${t('printer.refusingNote', { queue })}` : null;
    }
    default:
      return null;
  }
}

// The reasons of an automatic job that waits, while the queue is shared, on
// printers that print nothing now (a sheet held in CUPS, a paused queue).
const NOTHING_PRINTS: ReadonlySet<RouteReasonCode> = new Set<RouteReasonCode>([
  'sheetHeld',
  'queuePaused',
  'heldAndPaused',
  'bothHeld',
  'bothPaused',
]);

/** Whether a waiting job waits on printers that print nothing now, as its reason says. */
export function waitsOnIdlePrinters(job: Pick<Job, 'state' | 'routeReason'>): boolean {
  const waiting = job.state === 'queued' || job.state === 'waitingPrinter';
  return waiting && job.routeReason !== null && NOTHING_PRINTS.has(job.routeReason.code);
}

/**
 * A job's route note, in the console's words when the core gave its reason
 * or wrote a known note; `ctx` names the queue or the sharing block some
 * reasons speak of. The Indonesian console shows the core's own note for the
 * reasons of a waiting job.
 */
export function routeNote(job: Pick<Job, 'routeNote' | 'routeReason'>, ctx?: NoteContext): string | null {
  const reason = job.routeReason;
  const interrupted = job.routeNote ? INTERRUPTED_NOTE.exec(job.routeNote) : null;
  if (interrupted) return `${roleLabel(ROLE_LABELS[interrupted[1]])}: ${t('queue.note.interruptedHandover')}`;
  if (reason?.code === 'spoolerSilent') return `${roleLabel(reason.role)}: ${t('printer.silentNote')}`;
  const placed = reason ? PLACED[reason.code] : undefined;
  if (placed) return t(placed);
  if (i18n.locale === 'en' && reason) return waitNote(job, reason.role, reason.code, ctx) ?? job.routeNote;
  if (job.routeNote && Object.hasOwn(KNOWN_NOTES, job.routeNote)) return t(KNOWN_NOTES[job.routeNote]);
  if (i18n.locale === 'en' && job.routeNote) return copyNote(job.routeNote) ?? job.routeNote;
  return job.routeNote;
}

// The note of one sheet of a split copy group: its copy and role, then the
// note of its placement, if any.
const COPY_NOTE = /^Salinan (\d+) dari (\d+) · (Printer utama|Printer kedua)(?: · ([\s\S]*))?$/;
const PLACEMENT_NOTES: Readonly<Record<string, Key>> = {
  'Antrean dibagi ke printer kedua': 'queue.placed.sharedTurn',
  'Printer utama sibuk — dialihkan ke printer kedua': 'queue.placed.mainBusy',
  'Printer utama belum siap — dikerjakan printer kedua': 'queue.placed.mainNotReady',
};

/** A split sheet's note in the console's words; null for any other note. */
function copyNote(note: string): string | null {
  const found = COPY_NOTE.exec(note);
  if (!found) return null;
  const [, index, total, label, rest] = found;
  const parts = [t('queue.copyOf', { index, total }), roleLabel(ROLE_LABELS[label])];
  if (rest !== undefined) {
    const key = Object.hasOwn(PLACEMENT_NOTES, rest) ? PLACEMENT_NOTES[rest] : Object.hasOwn(KNOWN_NOTES, rest) ? KNOWN_NOTES[rest] : null;
    parts.push(key ? t(key) : rest);
  }
  return parts.join(' · ');
}

export type Tone = 'ok' | 'warn' | 'bad';

export interface Said {
  text: string;
  tone: Tone;
}

// What each check of "Check again" can find, by its reason code.
const FOUND: Record<string, Key> = {
  noAddress: 'refresh.found.noAddress',
  spoolerSilent: 'refresh.found.spoolerSilent',
  noQueues: 'refresh.found.noQueues',
  noRoleBound: 'refresh.found.noRoleBound',
  roleTrouble: 'refresh.found.roleTrouble',
  noTabletPaired: 'refresh.found.noTabletPaired',
  noTabletAnswered: 'refresh.found.noTabletAnswered',
};
const STEP: Record<string, Key> = {
  adapters: 'refresh.step.adapters',
  queues: 'refresh.step.queues',
  roles: 'refresh.step.roles',
  devices: 'refresh.step.devices',
};

/** One check and what it found: by its reason code, else the core's detail. */
function finding(step: RefreshStep): string {
  const name = Object.hasOwn(STEP, step.id) ? t(STEP[step.id]) : step.label;
  const found = Object.hasOwn(FOUND, step.reason) ? t(FOUND[step.reason]) : step.detail;
  return found ? t('refresh.finding', { step: name, found }) : name;
}

/**
 * The toast of "Check again": the failing checks and what each found; else
 * the doubtful ones; else that all is well.
 */
export function refreshSummary(steps: readonly RefreshStep[]): Said {
  const bad = steps.filter((s) => s.outcome === 'fail' || s.outcome === 'timeout');
  if (bad.length > 0) return { text: t('refresh.bad', { found: bad.map(finding).join('; ') }), tone: 'bad' };
  const doubtful = steps.filter((s) => s.outcome === 'warn');
  if (doubtful.length > 0) return { text: t('refresh.doubtful', { found: doubtful.map(finding).join('; ') }), tone: 'warn' };
  return { text: t('refresh.fine'), tone: 'ok' };
}

/**
 * What became of a calibration sheet: where it was sent, or why not. `printer`
 * names the role's printer for a printer that cannot print now.
 */
export function calibrationSaid(answer: CalibrationAnswer, printer: string): Said {
  switch (answer.outcome) {
    case 'sent':
      return { text: t('calibration.sent', { printer: answer.printer, ticket: answer.spoolerTicket }), tone: 'ok' };
    case 'noRoleBound':
      return { text: t('calibration.noRoleBound'), tone: 'bad' };
    case 'spoolerSilent':
      return { text: t('calibration.spoolerSilent'), tone: 'bad' };
    case 'roleUnavailable':
      return { text: t('calibration.roleUnavailable', { printer }), tone: 'bad' };
    default:
      return { text: t('calibration.failed', { why: explainError(answer.message) }), tone: 'bad' };
  }
}
