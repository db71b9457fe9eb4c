// The page's one link to the desktop shell.
//
// Both hosts (the GTK product and the loopback test host) define
// `window.__KESTROVA__` before any page script runs. Page code never touches
// that global directly: it goes through the functions below, so that the
// development simulator can stand in for the shell in a plain browser.
//
// The hosts also replace `window.alert` / `window.confirm` with the native
// message boxes below; `confirm` then answers a Promise, so page code always
// awaits it (or uses `confirmBox`).

import { t } from './i18n.svelte';

/** The two buttons of a yes/no box: the one that goes ahead and the one that backs out. */
export interface ConfirmLabels {
  yes: string;
  no: string;
}

/** A file-dialog filter: a name and extensions without the dot. */
export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  /** Pick a folder instead of a file. */
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface KestrovaBridge {
  /** Window label: "main" or "live". */
  label: string;
  /** Resolves with the command's JSON answer; rejects with the error text (a string). */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Resolves to the unlisten function. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Native message box. */
  alert(message: string): Promise<void>;
  /** Native yes/no box; its buttons read `labels` when given. */
  confirm(message: string, labels?: ConfirmLabels): Promise<boolean>;
  /**
   * Native open dialog; resolves with the chosen path (paths when `multiple`),
   * or null when cancelled. Needed because the Drive folder and the live
   * background picture are chosen by the operator in the page, not by a command.
   */
  openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
  /** Whether this window is full screen (the live window asks; the state may change outside the page). */
  isFullscreen?(): Promise<boolean>;
}

declare global {
  interface Window {
    __KESTROVA__?: KestrovaBridge;
  }
}

const NO_SHELL = 'Assistant tidak terhubung: halaman ini berjalan di luar aplikasi.';

let standIn: KestrovaBridge | undefined;

/** The shell's own bridge, when the page runs inside the application. */
export function shellBridge(): KestrovaBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__KESTROVA__;
}

/** Used by the development simulator only: answer the page in place of the shell. */
export function installBridge(bridge: KestrovaBridge | undefined): void {
  standIn = bridge;
}

function current(): KestrovaBridge | undefined {
  return standIn ?? shellBridge();
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = current();
  if (!b) return Promise.reject(NO_SHELL);
  return b.invoke(cmd, args) as Promise<T>;
}

export function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const b = current();
  if (!b) return Promise.reject(NO_SHELL);
  return b.listen(event, handler as (payload: unknown) => void);
}

/** The window's label; "main" when it cannot be read. */
export function windowLabel(): string {
  try {
    const label = current()?.label;
    return typeof label === 'string' && label !== '' ? label : 'main';
  } catch {
    return 'main';
  }
}

export async function alertBox(message: string): Promise<void> {
  const b = current();
  if (b) return b.alert(message);
  window.alert(message);
}

/**
 * Asks a yes/no question in the shell's native box, whose buttons read in the
 * console's language: "Ya" / "Batal" (or "Yes" / "Cancel"), or the words
 * given, e.g. the action's own verb for `yes`.
 */
export async function confirmBox(message: string, labels: Partial<ConfirmLabels> = {}): Promise<boolean> {
  const b = current();
  if (b) return b.confirm(message, { yes: labels.yes ?? t('app.confirmYes'), no: labels.no ?? t('app.confirmNo') });
  // In the shell window.confirm answers a Promise; awaiting covers both forms.
  return await (window.confirm(message) as boolean | Promise<boolean>);
}

export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const b = current();
  if (!b) return Promise.reject(NO_SHELL);
  return b.openDialog(options);
}

/** Whether this window is full screen, as the shell says; null when it cannot tell. */
export async function windowIsFullscreen(): Promise<boolean | null> {
  const b = current();
  if (!b?.isFullscreen) return null;
  try {
    return (await b.isFullscreen()) === true;
  } catch {
    return null;
  }
}
