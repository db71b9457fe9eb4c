import { afterEach, describe, expect, it } from 'vitest';
import { confirmBox, installBridge, type ConfirmLabels, type KestrovaBridge } from '../src/lib/bridge';
import { i18n, type Locale } from '../src/lib/i18n.svelte';

// A shell whose yes/no box records what it was asked and gives `answer`.
function boxShell(answer: boolean) {
  const asked: [string, ConfirmLabels | undefined][] = [];
  const bridge: KestrovaBridge = {
    label: 'main',
    invoke: async () => null,
    listen: async () => () => {},
    alert: async () => {},
    confirm: async (message, labels) => {
      asked.push([message, labels]);
      return answer;
    },
    openDialog: async () => null,
  };
  installBridge(bridge);
  return asked;
}

afterEach(() => {
  installBridge(undefined);
  i18n.set('id');
});

describe('confirmBox', () => {
  it.each<[string, Locale, Partial<ConfirmLabels> | undefined, ConfirmLabels]>([
    ['Indonesian console', 'id', undefined, { yes: 'Ya', no: 'Batal' }],
    ['English console', 'en', undefined, { yes: 'Yes', no: 'Cancel' }],
    ['the action named by its own word', 'id', { yes: 'Hapus file' }, { yes: 'Hapus file', no: 'Batal' }],
    ['both words given', 'en', { yes: 'Delete file', no: 'Keep it' }, { yes: 'Delete file', no: 'Keep it' }],
  ])('names the buttons: %s', async (_, locale, given, shown) => {
    const asked = boxShell(true);
    i18n.set(locale);
    expect(await confirmBox('Hapus file foto dari penyimpanan?', given)).toBe(true);
    expect(asked).toEqual([['Hapus file foto dari penyimpanan?', shown]]);
  });

  it('follows a language switched after the page loaded, and answers what the box answers', async () => {
    const asked = boxShell(false);
    i18n.set('en');
    expect(await confirmBox('Delete?')).toBe(false);
    i18n.set('id');
    expect(await confirmBox('Hapus?')).toBe(false);
    expect(asked.map(([, labels]) => labels?.no)).toEqual(['Cancel', 'Batal']);
  });
});
