// Photos as the gallery's commands list them, for the page's tests. Every
// call makes fresh objects, as a decoded answer does.
import type { GalleryItem } from '../src/lib/types';

export const item = (n: number, over: Partial<GalleryItem> = {}): GalleryItem => ({
  jobId: `p${n}`,
  deviceName: 'Tablet',
  senderName: 'Tablet',
  mime: 'image/jpeg',
  sourceW: 1000,
  sourceH: 1000,
  bytes: 1,
  copiesPrinted: 1,
  state: 'completed',
  createdAtMs: n * 1000,
  fileAvailable: true,
  eventId: 'ev',
  eventName: 'Event',
  ...over,
});

/** Newest first: p{from} down to p{to}. */
export const photos = (from: number, to: number): GalleryItem[] =>
  Array.from({ length: from - to + 1 }, (_, i) => item(from - i));
