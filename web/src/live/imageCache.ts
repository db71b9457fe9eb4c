// The live window's picture cache: large display previews by job id. It is
// separate from the console's tile cache: the pictures are another size and
// live in another window.
import { api } from '../lib/api';
import { PictureCache, type FetchPicture } from '../lib/lru';

export const MAX_ENTRIES = 72;

export class LiveImageCache extends PictureCache {
  constructor(fetch: FetchPicture = (jobId) => api.getJobThumbnail(jobId, 'display')) {
    super(MAX_ENTRIES, fetch);
  }
}

export const liveImages = new LiveImageCache();
