import { describe, expect, it } from 'vitest';
import { latestOnly } from '../src/lib/latest';

describe('latest only', () => {
  it('keeps only the newest request current, and drop() stales them all', () => {
    const requests = latestOnly();
    const first = requests.next();
    expect(first()).toBe(true);
    const second = requests.next();
    expect([first(), second()]).toEqual([false, true]);
    // A ticket for the request under way, taken without starting another.
    const same = requests.current();
    expect([same(), second()]).toEqual([true, true]);
    requests.drop();
    expect([first(), second(), same()]).toEqual([false, false, false]);
    expect(requests.next()()).toBe(true);
  });

  it('drops the older answer when answers return out of order', async () => {
    const requests = latestOnly();
    const applied: string[] = [];
    const ask = async (answer: Promise<string>) => {
      const current = requests.next();
      const value = await answer;
      if (current()) applied.push(value);
    };
    let slow!: (v: string) => void;
    const a = ask(new Promise((r) => (slow = r)));
    const b = ask(Promise.resolve('new'));
    await b;
    slow('old');
    await a;
    expect(applied).toEqual(['new']);
  });
});
