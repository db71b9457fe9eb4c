import { describe, expect, it } from 'vitest';
import { LiveImageCache, MAX_ENTRIES } from '../src/live/imageCache';

function rig(fail = new Set<string>()) {
  const asked: string[] = [];
  const cache = new LiveImageCache(async (jobId) => {
    asked.push(jobId);
    if (fail.has(jobId)) throw 'tidak ada';
    return { mime: 'image/jpeg', base64: jobId };
  });
  return { cache, asked };
}

describe('live image cache', () => {
  it('asks once per picture, also while a request is on its way', async () => {
    const { cache, asked } = rig();
    const [a, b] = await Promise.all([cache.get('j1'), cache.get('j1')]);
    expect(a).toBe('data:image/jpeg;base64,j1');
    expect(b).toBe(a);
    expect(await cache.get('j1')).toBe(a);
    expect(asked).toEqual(['j1']);
  });

  it('drops the least recently used beyond its bound', async () => {
    const { cache } = rig();
    for (let i = 0; i < MAX_ENTRIES; i += 1) await cache.get(`j${i}`);
    expect(cache.peek('j0')).not.toBeNull(); // now the most recent
    await cache.get('extra');
    expect(cache.size).toBe(MAX_ENTRIES);
    expect(cache.peek('j0')).not.toBeNull();
    expect(cache.peek('j1')).toBeNull();
  });

  it('forgets a failure and keeps only the listed photos', async () => {
    const fail = new Set(['gone']);
    const { cache, asked } = rig(fail);
    await expect(cache.get('gone')).rejects.toBe('tidak ada');
    fail.clear();
    await cache.get('gone');
    expect(asked).toEqual(['gone', 'gone']);
    await cache.get('kept');
    cache.keepOnly(new Set(['kept']));
    expect(cache.peek('gone')).toBeNull();
    expect(cache.peek('kept')).not.toBeNull();
  });
});
