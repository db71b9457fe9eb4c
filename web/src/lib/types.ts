// The page's mirror of the records that the core sends. Keys that are not
// declared here still travel with the objects; the page just does not read them.

export type JobState =
  | 'receiving'
  | 'queued'
  | 'rendering'
  | 'spooling'
  | 'spoolerAccepted'
  | 'completed'
  | 'rejected'
  | 'failed'
  | 'unknownAfterSend'
  | 'canceled'
  | 'waitingPrinter';

export const JOB_STATES: readonly JobState[] = [
  'receiving',
  'queued',
  'rendering',
  'spooling',
  'spoolerAccepted',
  'completed',
  'rejected',
  'failed',
  'unknownAfterSend',
  'canceled',
  'waitingPrinter',
];

export type JobTarget = 'auto' | 'main' | 'second';
export type Role = 'main' | 'second';
export const ROLES: readonly Role[] = ['main', 'second'];
export type LinkKind = 'wifi' | 'ethernet' | 'virtual';
export type DiscoveryState = 'starting' | 'published' | 'retrying' | 'failed';
export type ReportView = 'sessions' | 'daily';

export interface Geometry {
  sheetWMm: number;
  sheetHMm: number;
  printableWMm: number;
  printableHMm: number;
  marginXMm: number;
  marginYMm: number;
  dpiX: number;
  dpiY: number;
  borderless: boolean;
}

export interface Job {
  id: string;
  clientJobId: string;
  /** The sending tablet's name until the job is placed, then the printer queue's: never shown as the sender. */
  deviceName: string;
  target: JobTarget;
  role: Role | null;
  routeNote: string | null;
  state: JobState;
  copies: number;
  copyGroupId: string | null;
  copyIndex: number;
  copyTotal: number;
  sourceW: number;
  sourceH: number;
  bytes: number;
  mime: string;
  sha256: string;
  frameWMm: number | null;
  frameHMm: number | null;
  outputIntent: string;
  eventId: string | null;
  eventName: string | null;
  reprintOf: string | null;
  spoolerTicket: string | null;
  printedGeometry: Geometry | null;
  printedDeviceName: string | null;
  warnings: string[];
  error: string | null;
  createdAtMs: number;
  finishedAtMs: number | null;
  sender: SenderSheet | null;
  printReport: PrintReport | null;
  /** Written only once the job has timings. */
  timeline?: JobTimeline;
  /** The name of the tablet that sent the photo, before and after printing. */
  senderName: string;
  /** What the route note reports, for the console to word itself; null for any other note. */
  routeReason: RouteReason | null;
}

// `spoolerSilent`: the job waits while the print system does not answer.
// `sharedTurn` (both were free and it was the second one's turn), `mainBusy`
// and `mainNotReady` place an automatic job on the second printer. The rest
// say why a job waits: no printer chosen for the role, the role's printer (or
// both) busy, sharing off or blocked (the snapshot's `overflowBlock` says
// why), the role's printer gone, its settings refused by the driver, or its
// queue refusing new jobs. While the queue is shared, an automatic job may
// wait on a printer that prints nothing: `sheetHeld` (the role's sheet is held
// in CUPS, the other prints), `queuePaused` (the role's queue is paused, the
// other prints), `heldAndPaused` (the role's sheet held, the other's queue
// paused), `bothHeld` and `bothPaused`.
export type RouteReasonCode =
  | 'spoolerSilent'
  | 'sharedTurn'
  | 'mainBusy'
  | 'mainNotReady'
  | 'awaitingRole'
  | 'roleBusy'
  | 'bothBusy'
  | 'sharingOff'
  | 'sharingBlocked'
  | 'printerGone'
  | 'settingsRefused'
  | 'refusingJobs'
  | 'sheetHeld'
  | 'queuePaused'
  | 'heldAndPaused'
  | 'bothHeld'
  | 'bothPaused';

export interface RouteReason {
  code: RouteReasonCode;
  /** The printer the note names. */
  role: Role;
}

/** The sheet as the tablet reported it. */
export interface SenderSheet {
  layout: string | null;
  bleedMm: number | null;
  offsetXMm: number | null;
  offsetYMm: number | null;
}

/** What was measured of the printed sheet. */
export interface PrintReport {
  pages: number;
  pageWPt: number;
  pageHPt: number;
  rasterWPx: number;
  rasterHPx: number;
  rasterDpi: number;
  photoRectPx: [number, number, number, number];
  scale: number;
  filled: boolean;
  fillTrim: number;
  ppdPaper: string | null;
  ppdMatchedBy: string | null;
  driverBorderlessScale: number | null;
}

/** How long each step of a job took; each only once measured. */
export interface JobTimeline {
  uploadMs?: number;
  verifyMs?: number;
  waitedMs?: number;
  handoffMs?: number;
}

export type RoleHealthKind = 'ok' | 'missing' | 'devmodeStale' | 'offline' | 'needsReview';

export interface RoleHealth {
  kind: RoleHealthKind;
  detail?: string;
}

// `jobStopped`: one job stopped in the print system while its queue goes on.
// `spoolerSilent`: the print system itself does not answer or is not running.
export type PrinterAttentionCode = 'offline' | 'paused' | 'attention' | 'jobStopped' | 'spoolerSilent';

export interface PrinterAttention {
  code: PrinterAttentionCode;
  message: string;
  /** Beside a `jobStopped` text: the jobs it names, for the console's own words. */
  stopped?: StoppedJobs;
}

// Where new sheets go while a queue holds stopped jobs: still to it, only
// those sent to it by name, or the automatic ones to the other printer.
export type StoppedJobRoute = 'here' | 'pinnedOnly' | 'elsewhere';

export interface StoppedJobs {
  route: StoppedJobRoute;
  /** The print system's job numbers, oldest first. */
  jobs: number[];
  /** Those of them that hold the printer (`elsewhere`). */
  holding: number[];
}

export interface RoleBinding {
  role: Role;
  deviceName: string;
  displayName: string;
  port: string;
  driver: string;
  driverVersion: string;
  settingsBytes: number;
  scalePercent: number;
  copiesInDriver: number;
  paperLabel: string;
  geometry: Geometry;
  health: RoleHealth;
  updatedAtMs: number;
  driverBorderlessScale: number | null;
  attention: PrinterAttention | null;
}

export interface LinkAddress {
  ip: string;
  kind: LinkKind;
  adapter: string;
}

export interface DiscoveryStatus {
  mdns: DiscoveryState;
  mdnsDetail: string;
  udp: DiscoveryState;
  udpDetail: string;
  localNetworkBlocked: boolean;
}

export interface ServerStatus {
  assistantId: string;
  protocolVersion: number;
  serving: boolean;
  port: number;
  addresses: LinkAddress[];
  discovery: DiscoveryStatus;
}

export interface PairedDevice {
  deviceId: string;
  name: string;
  lastIp: string;
  link: LinkKind;
  online: boolean;
  lastSeenMs: number;
}

export interface TodayCounts {
  day: string;
  completed: number;
  spooled: number;
  failed: number;
  canceled: number;
  unknown: number;
  pending: number;
  stored: number;
  mainCompleted: number;
  secondCompleted: number;
}

export interface LaneMetrics {
  role: Role;
  sheetMs: number | null;
  samples: number;
}

export interface DriveStatus {
  root: string;
  ready: boolean;
  copied: number;
  failed: number;
  detail: string;
}

export type LiveQrSource = 'drive' | 'custom' | 'off';
export type LiveTheme = 'ivory' | 'pearl' | 'blush' | 'sage' | 'midnight';
export type LiveDensity = 'airy' | 'standard' | 'dense';

export interface LiveConfig {
  title: string;
  subtitle: string;
  qrSource: LiveQrSource;
  customUrl: string;
  caption: string;
  theme: LiveTheme;
  density: LiveDensity;
  spotlight: boolean;
  backgroundRev: number;
}

export interface LiveStatus {
  eventId: string | null;
  eventName: string;
  config: LiveConfig;
  qrUrl: string;
}

export type OverflowBlockCode = 'noPrinters' | 'noMain' | 'noSecond' | 'samePrinter' | 'paperDiffers';

/** Why sharing is blocked, as a code and each role's sheet (0 for a role without a printer). */
export interface OverflowBlock {
  code: OverflowBlockCode;
  mainSheetWMm: number;
  mainSheetHMm: number;
  secondSheetWMm: number;
  secondSheetHMm: number;
}

export interface AppSnapshot {
  server: ServerStatus;
  roles: RoleBinding[];
  devices: PairedDevice[];
  jobs: Job[];
  overflow: boolean;
  overflowPossible: boolean;
  overflowBlocked: string | null;
  overflowBlock: OverflowBlock | null;
  autoPrint: boolean;
  configRev: number;
  mock: boolean;
  platform: string;
  warnings: string[];
  photoRoot: string;
  untidyPhotos: number;
  drive: DriveStatus;
  galleryRev: number;
  live: LiveStatus | null;
  today: TodayCounts;
  lanes: LaneMetrics[];
}

// ---- command answers ----

export type StepOutcome = 'ok' | 'warn' | 'fail' | 'timeout';

export interface RefreshStep {
  id: string;
  label: string;
  outcome: StepOutcome;
  detail: string;
  tookMs: number;
  /** Why the step is not fine, as a code the console words; empty when it is. */
  reason: string;
}

export type CalibrationOutcome = 'sent' | 'noRoleBound' | 'spoolerSilent' | 'roleUnavailable' | 'printFailed';

/** How a calibration sheet went: where it was sent, or why not; `message` is the core's own text. */
export interface CalibrationAnswer {
  outcome: CalibrationOutcome;
  printer: string;
  spoolerTicket: string;
  message: string;
}

export interface ReportRow {
  id: string;
  startedAtMs: number;
  endedAtMs: number | null;
  day: string;
  status: 'open' | 'closed' | 'interrupted' | 'daily';
  completed: number;
  failed: number;
  canceled: number;
  unknown: number;
  pending: number;
  spooled: number;
  stored: number;
}

export interface PrintReports {
  currentSessionId: string;
  today: TodayCounts;
  current: ReportRow;
  rows: ReportRow[];
  totalRows: number;
  page: number;
  pageSize: number;
}

export interface ReportExport {
  path: string | null;
  rows: number;
}

export interface ReportImport {
  imported: number;
  skipped: number;
}

export interface GalleryEvent {
  eventId: string | null;
  eventName: string;
  photoCount: number;
  latestAtMs: number;
  driveEnabled: boolean;
  shareUrl: string;
}

export interface GalleryItem {
  jobId: string;
  deviceName: string;
  /** The name of the tablet that sent the photo. */
  senderName: string;
  mime: string;
  sourceW: number;
  sourceH: number;
  bytes: number;
  copiesPrinted: number;
  state: JobState;
  createdAtMs: number;
  fileAvailable: boolean;
  eventId: string | null;
  eventName: string | null;
}

export interface GalleryImage {
  base64: string;
  mime: string;
}

export interface TidyReport {
  moved: number;
  failed: number;
  skippedBusy: number;
  root: string;
}

export interface DriveCandidate {
  path: string;
  label: string;
  writable: boolean;
}

export interface LiveDisplay {
  index: number;
  name: string;
  width: number;
  height: number;
  hostsMain: boolean;
}

// ---- what the page adds ----

/** Job states that never change again. `spoolerAccepted` is followed until the sheet is done. */
export const TERMINAL: ReadonlySet<JobState> = new Set<JobState>([
  'completed',
  'rejected',
  'failed',
  'unknownAfterSend',
  'canceled',
]);

/** Only a missing printer or stale driver settings stop a role from printing. */
export function canPrint(health: RoleHealth): boolean {
  return health.kind !== 'missing' && health.kind !== 'devmodeStale';
}

export const EMPTY_TODAY: TodayCounts = {
  day: '',
  completed: 0,
  spooled: 0,
  failed: 0,
  canceled: 0,
  unknown: 0,
  pending: 0,
  stored: 0,
  mainCompleted: 0,
  secondCompleted: 0,
};

/**
 * Shown until the first snapshot arrives. Every value claims the least
 * (nothing serving, nothing found, simulation mode), except overflow and
 * automatic printing, which hold the values of a new installation.
 */
export const EMPTY: AppSnapshot = {
  server: {
    assistantId: '',
    protocolVersion: 1,
    serving: false,
    port: 47115,
    addresses: [],
    discovery: {
      mdns: 'starting',
      mdnsDetail: '',
      udp: 'starting',
      udpDetail: '',
      localNetworkBlocked: false,
    },
  },
  roles: [],
  devices: [],
  jobs: [],
  overflow: true,
  overflowPossible: false,
  overflowBlocked: null,
  overflowBlock: null,
  autoPrint: true,
  configRev: 0,
  mock: true,
  platform: '',
  warnings: [],
  photoRoot: '',
  untidyPhotos: 0,
  drive: { root: '', ready: false, copied: 0, failed: 0, detail: '' },
  galleryRev: 0,
  live: null,
  today: EMPTY_TODAY,
  lanes: [],
};

export const LINK_LABEL: Record<LinkKind, string> = {
  wifi: 'Wi-Fi',
  ethernet: 'Ethernet',
  virtual: 'Virtual',
};
