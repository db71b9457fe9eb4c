// The page's record types against the records the core writes: the core's
// proto tests keep one written sample of each in src/lib/contract/, and
// every interface here must name the same keys in the same order.
import { describe, expect, it } from 'vitest';
import job from '../src/lib/contract/job.json';
import roleBinding from '../src/lib/contract/role-binding.json';
import snapshot from '../src/lib/contract/snapshot.json';
import typesText from '../src/lib/types.ts?raw';

/** The member names of `export interface <name>`, in order. */
function interfaceKeys(name: string): string[] {
  const start = typesText.indexOf(`export interface ${name} {`);
  if (start < 0) throw new Error(`types.ts has no interface ${name}`);
  const end = typesText.indexOf('\n}', start);
  return typesText
    .slice(start, end)
    .split('\n')
    .slice(1)
    .map((line: string) => /^ {2}(\w+)\??:/.exec(line)?.[1])
    .filter((k: string | undefined): k is string => k !== undefined);
}

type Json = Record<string, unknown>;
const samples: Record<string, Json> = { 'job.json': job, 'role-binding.json': roleBinding, 'snapshot.json': snapshot };

/** Where each nested record of a sample sits, and the interface that types it. */
const nested: Record<string, Record<string, string>> = {
  'job.json': {
    '': 'Job',
    printedGeometry: 'Geometry',
    sender: 'SenderSheet',
    printReport: 'PrintReport',
    timeline: 'JobTimeline',
  },
  'role-binding.json': { '': 'RoleBinding', geometry: 'Geometry', health: 'RoleHealth', attention: 'PrinterAttention' },
  'snapshot.json': {
    '': 'AppSnapshot',
    server: 'ServerStatus',
    'server.addresses.0': 'LinkAddress',
    'server.discovery': 'DiscoveryStatus',
    'roles.0': 'RoleBinding',
    'devices.0': 'PairedDevice',
    'jobs.0': 'Job',
    drive: 'DriveStatus',
    live: 'LiveStatus',
    'live.config': 'LiveConfig',
    today: 'TodayCounts',
    'lanes.0': 'LaneMetrics',
  },
};

function at(record: Json, path: string): Json {
  if (path === '') return record;
  let here: unknown = record;
  for (const part of path.split('.')) here = (here as Record<string, unknown>)[part];
  if (here === null || typeof here !== 'object') throw new Error(`the sample has no record at ${path}`);
  return here as Json;
}

describe('the page contract', () => {
  for (const [file, records] of Object.entries(nested)) {
    const record = samples[file];
    for (const [path, name] of Object.entries(records)) {
      it(`${name} names the keys of ${file}${path ? ` at ${path}` : ''}, in order`, () => {
        expect(interfaceKeys(name)).toEqual(Object.keys(at(record, path)));
      });
    }
  }
});
