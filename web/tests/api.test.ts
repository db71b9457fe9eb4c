import { afterEach, describe, expect, it } from 'vitest';
import { api, fileManagerName } from '../src/lib/api';
import { i18n } from '../src/lib/i18n.svelte';
import { installBridge, invoke, windowLabel, type KestrovaBridge } from '../src/lib/bridge';

function fakeShell(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: [string, Record<string, unknown>][] = [];
  const bridge: KestrovaBridge = {
    label: 'main',
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      return answer(cmd, args);
    },
    listen: async () => () => {},
    alert: async () => {},
    confirm: async () => true,
    openDialog: async () => null,
  };
  installBridge(bridge);
  return { calls, bridge };
}

afterEach(() => installBridge(undefined));

const cfg = { title: 't' } as never;

/** The call made while the console speaks English. */
const inEnglish = (call: () => Promise<unknown>) => () => {
  i18n.set('en');
  return call().finally(() => i18n.set('id'));
};

// Every command of the core with the exact argument object the page sends.
const CALLS: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ['snapshot', () => api.snapshot(), 'get_snapshot', {}],
  ['setOverflow', () => api.setOverflow(true), 'set_overflow', { enabled: true }],
  ['setAutoPrint', () => api.setAutoPrint(false), 'set_auto_print', { enabled: false }],
  ['unbindRole', () => api.unbindRole('second'), 'unbind_role', { role: 'second' }],
  ['cancelJob', () => api.cancelJob('j1'), 'cancel_job', { jobId: 'j1' }],
  ['clearFinished', () => api.clearFinished(), 'clear_finished', {}],
  ['revokeDevice', () => api.revokeDevice('d1'), 'revoke_device', { deviceId: 'd1' }],
  ['reprintJob', () => api.reprintJob('j1', 3), 'reprint_job', { jobId: 'j1', copies: 3 }],
  ['deleteGalleryFile', () => api.deleteGalleryFile('j1'), 'delete_gallery_file', { jobId: 'j1' }],
  ['openLocalNetworkSettings', () => api.openLocalNetworkSettings(), 'open_local_network_settings', {}],
  ['refreshAll', () => api.refreshAll(), 'refresh_all', {}],
  ['printCalibration', () => api.printCalibration('main'), 'print_calibration', { role: 'main' }],
  ['configureRole', () => api.configureRole('main'), 'configure_role', { role: 'main' }],
  ['printReports', () => api.printReports('daily', 2), 'get_print_reports', { view: 'daily', page: 2, pageSize: 20 }],
  ['printReports (size)', () => api.printReports('sessions', 1, 5), 'get_print_reports', { view: 'sessions', page: 1, pageSize: 5 }],
  ['exportPrintReports', () => api.exportPrintReports(), 'export_print_reports', { language: 'id' }],
  ['importPrintReports', () => api.importPrintReports(), 'import_print_reports', { language: 'id' }],
  ['exportPrintReports (English)', inEnglish(api.exportPrintReports), 'export_print_reports', { language: 'en' }],
  ['importPrintReports (English)', inEnglish(api.importPrintReports), 'import_print_reports', { language: 'en' }],
  ['listGalleryEvents', () => api.listGalleryEvents(), 'list_gallery_events', {}],
  ['listGalleryItems', () => api.listGalleryItems(), 'list_gallery_items', { eventId: null }],
  ['listGalleryItems (event)', () => api.listGalleryItems('e1'), 'list_gallery_items', { eventId: 'e1' }],
  ['getJobThumbnail', () => api.getJobThumbnail('j1'), 'get_job_thumbnail', { jobId: 'j1', size: null }],
  ['getJobThumbnail (display)', () => api.getJobThumbnail('j1', 'display'), 'get_job_thumbnail', { jobId: 'j1', size: 'display' }],
  ['getJobFileBase64', () => api.getJobFileBase64('j1'), 'get_job_file_base64', { jobId: 'j1' }],
  ['revealJobFile', () => api.revealJobFile('j1'), 'reveal_job_file', { jobId: 'j1' }],
  ['openEventFolder', () => api.openEventFolder(null, 'Tanpa Event'), 'open_event_folder', { eventId: null, eventName: 'Tanpa Event' }],
  ['openPhotoRoot', () => api.openPhotoRoot(), 'open_photo_root', {}],
  ['tidyPhotos', () => api.tidyPhotos(), 'tidy_photos', {}],
  ['driveCandidates', () => api.driveCandidates(), 'drive_candidates', {}],
  ['setDriveRoot', () => api.setDriveRoot(''), 'set_drive_root', { path: '' }],
  ['openDriveFolder', () => api.openDriveFolder(), 'open_drive_folder', {}],
  ['setEventDrive', () => api.setEventDrive('e1', true), 'set_event_drive', { eventId: 'e1', enabled: true }],
  ['setEventShareUrl', () => api.setEventShareUrl(null, 'u'), 'set_event_share_url', { eventId: null, url: 'u' }],
  ['eventQrPng', () => api.eventQrPng('e1'), 'event_qr_png', { eventId: 'e1' }],
  ['saveEventQr', () => api.saveEventQr('e1', 'Nama'), 'save_event_qr', { eventId: 'e1', eventName: 'Nama' }],
  ['liveQrPng', () => api.liveQrPng('https://x'), 'live_qr_png', { url: 'https://x' }],
  ['getLiveConfig', () => api.getLiveConfig(null), 'get_live_config', { eventId: null }],
  ['saveLiveConfig', () => api.saveLiveConfig('e1', cfg), 'save_live_config', { eventId: 'e1', config: cfg }],
  ['setLiveBackground', () => api.setLiveBackground('e1', '/p.jpg'), 'set_live_background', { eventId: 'e1', path: '/p.jpg' }],
  ['liveBackground', () => api.liveBackground('e1'), 'live_background', { eventId: 'e1' }],
  ['clearLiveBackground', () => api.clearLiveBackground('e1'), 'clear_live_background', { eventId: 'e1' }],
  ['liveDisplays', () => api.liveDisplays(), 'live_displays', {}],
  ['openLiveGallery', () => api.openLiveGallery('e1', 'Nama'), 'open_live_gallery', { eventId: 'e1', eventName: 'Nama', display: null }],
  ['openLiveGallery (display)', () => api.openLiveGallery(null, 'Nama', 0), 'open_live_gallery', { eventId: null, eventName: 'Nama', display: 0 }],
  ['closeLiveGallery', () => api.closeLiveGallery(), 'close_live_gallery', {}],
  ['liveSetFullscreen', () => api.liveSetFullscreen(), 'live_set_fullscreen', { fullscreen: null }],
  ['liveSetFullscreen (on)', () => api.liveSetFullscreen(true), 'live_set_fullscreen', { fullscreen: true }],
];

describe('api', () => {
  it.each(CALLS)('%s', async (_, call, cmd, args) => {
    const { calls } = fakeShell();
    await call();
    expect(calls).toEqual([[cmd, args]]);
  });

  it('covers all 41 commands, one method each', () => {
    expect(new Set(CALLS.map(([, , cmd]) => cmd)).size).toBe(41);
    expect(Object.keys(api)).toHaveLength(41);
  });

  it('answers the command value and fails with the error text', async () => {
    fakeShell((cmd) => {
      if (cmd === 'cancel_job') throw 'Command cancel_job not found';
      return 'ok';
    });
    await expect(api.openPhotoRoot()).resolves.toBe('ok');
    await expect(api.cancelJob('x')).rejects.toBe('Command cancel_job not found');
  });

  it.each([
    ['windows', 'id', 'Explorer'],
    ['macos', 'en', 'Finder'],
    ['linux', 'id', 'pengelola berkas'],
    ['linux', 'en', 'file manager'],
    ['', 'en', 'file manager'],
  ] as const)('file manager on %j in %s is %s', (platform, locale, name) => {
    i18n.set(locale);
    expect(fileManagerName(platform)).toBe(name);
  });
});

describe('bridge', () => {
  it('fails every call with a text when there is no shell', async () => {
    await expect(invoke('get_snapshot')).rejects.toEqual(expect.any(String));
  });

  it.each([
    [undefined, 'main'],
    ['live', 'live'],
    ['', 'main'],
  ])('window label %j reads as %s', (label, expected) => {
    const { bridge } = fakeShell();
    if (label === undefined) installBridge(undefined);
    else bridge.label = label;
    expect(windowLabel()).toBe(expected);
  });
});
