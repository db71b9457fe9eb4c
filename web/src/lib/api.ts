// The command client: one method per command of the core, called with the
// argument keys the core expects. A method answers the command's value or
// fails with the error text the command answered.
import { invoke, listen } from './bridge';
import { i18n, t } from './i18n.svelte';
import type {
  AppSnapshot,
  CalibrationAnswer,
  DriveCandidate,
  GalleryEvent,
  GalleryImage,
  GalleryItem,
  LiveConfig,
  LiveDisplay,
  PrintReports,
  RefreshStep,
  ReportExport,
  ReportImport,
  ReportView,
  Role,
  TidyReport,
} from './types';

type EventId = string | null;

export const api = {
  // Queue, printers and tablets
  snapshot: () => invoke<AppSnapshot>('get_snapshot'),
  setOverflow: (enabled: boolean) => invoke<AppSnapshot>('set_overflow', { enabled }),
  setAutoPrint: (enabled: boolean) => invoke<AppSnapshot>('set_auto_print', { enabled }),
  unbindRole: (role: Role) => invoke<AppSnapshot>('unbind_role', { role }),
  cancelJob: (jobId: string) => invoke<AppSnapshot>('cancel_job', { jobId }),
  clearFinished: () => invoke<AppSnapshot>('clear_finished'),
  revokeDevice: (deviceId: string) => invoke<AppSnapshot>('revoke_device', { deviceId }),
  reprintJob: (jobId: string, copies: number) =>
    invoke<AppSnapshot>('reprint_job', { jobId, copies }),
  deleteGalleryFile: (jobId: string) => invoke<null>('delete_gallery_file', { jobId }),
  openLocalNetworkSettings: () => invoke<null>('open_local_network_settings'),
  refreshAll: () => invoke<RefreshStep[]>('refresh_all'),
  printCalibration: (role: Role) => invoke<CalibrationAnswer>('print_calibration', { role }),
  configureRole: (role: Role) => invoke<AppSnapshot>('configure_role', { role }),

  // Print reports
  printReports: (view: ReportView, page: number, pageSize = 20) =>
    invoke<PrintReports>('get_print_reports', { view, page, pageSize }),
  // The core titles its file dialog in the console's language.
  exportPrintReports: () => invoke<ReportExport>('export_print_reports', { language: i18n.locale }),
  importPrintReports: () => invoke<ReportImport | null>('import_print_reports', { language: i18n.locale }),

  // Event photos and the Drive folder
  listGalleryEvents: () => invoke<GalleryEvent[]>('list_gallery_events'),
  listGalleryItems: (eventId: EventId = null) =>
    invoke<GalleryItem[]>('list_gallery_items', { eventId }),
  getJobThumbnail: (jobId: string, size?: 'display') =>
    invoke<GalleryImage>('get_job_thumbnail', { jobId, size: size === 'display' ? 'display' : null }),
  getJobFileBase64: (jobId: string) => invoke<string>('get_job_file_base64', { jobId }),
  revealJobFile: (jobId: string) => invoke<null>('reveal_job_file', { jobId }),
  openEventFolder: (eventId: EventId, eventName: string | null) =>
    invoke<string>('open_event_folder', { eventId, eventName }),
  openPhotoRoot: () => invoke<string>('open_photo_root'),
  tidyPhotos: () => invoke<TidyReport>('tidy_photos'),
  driveCandidates: () => invoke<DriveCandidate[]>('drive_candidates'),
  setDriveRoot: (path: string) => invoke<AppSnapshot>('set_drive_root', { path }),
  openDriveFolder: () => invoke<string>('open_drive_folder'),
  setEventDrive: (eventId: EventId, enabled: boolean) =>
    invoke<null>('set_event_drive', { eventId, enabled }),

  // Share link, QR images and the live screen
  setEventShareUrl: (eventId: EventId, url: string) =>
    invoke<null>('set_event_share_url', { eventId, url }),
  eventQrPng: (eventId: EventId) => invoke<string>('event_qr_png', { eventId }),
  saveEventQr: (eventId: EventId, eventName: string | null) =>
    invoke<string>('save_event_qr', { eventId, eventName }),
  liveQrPng: (url: string) => invoke<string>('live_qr_png', { url }),
  getLiveConfig: (eventId: EventId) => invoke<LiveConfig>('get_live_config', { eventId }),
  saveLiveConfig: (eventId: EventId, config: LiveConfig) =>
    invoke<LiveConfig>('save_live_config', { eventId, config }),
  setLiveBackground: (eventId: EventId, path: string) =>
    invoke<LiveConfig>('set_live_background', { eventId, path }),
  liveBackground: (eventId: EventId) => invoke<GalleryImage>('live_background', { eventId }),
  clearLiveBackground: (eventId: EventId) =>
    invoke<LiveConfig>('clear_live_background', { eventId }),
  liveDisplays: () => invoke<LiveDisplay[]>('live_displays'),
  openLiveGallery: (eventId: EventId, eventName: string, display: number | null = null) =>
    invoke<AppSnapshot>('open_live_gallery', { eventId, eventName, display }),
  closeLiveGallery: () => invoke<AppSnapshot>('close_live_gallery'),
  liveSetFullscreen: (fullscreen: boolean | null = null) =>
    invoke<boolean>('live_set_fullscreen', { fullscreen }),
};

/** Follow the "snapshot" event; resolves to the function that ends it. */
export function onSnapshot(handler: (snap: AppSnapshot) => void): Promise<() => void> {
  return listen<AppSnapshot>('snapshot', handler);
}

/** The platform's file manager, as named in button labels (in the console's language elsewhere). */
export function fileManagerName(platform: string): string {
  if (platform === 'windows') return 'Explorer';
  if (platform === 'macos') return 'Finder';
  return t('app.fileManager');
}
