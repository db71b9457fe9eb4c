// The page against what the core writes: the core's tests keep one written
// sample of each record (the snapshot's and every command's answer), the
// texts of each enumeration and the command list in src/lib/contract/. Every
// interface of types.ts must name the same keys in the same order, every
// union of texts the same texts in the same order, and api.ts and the
// development simulator call only the core's commands with its argument keys.
import { afterEach, describe, expect, it } from 'vitest';
import { Simulator, SCENARIOS } from '../src/dev/simulator';
import { api } from '../src/lib/api';
import { installBridge } from '../src/lib/bridge';
import answers from '../src/lib/contract/answers.json';
import commands from '../src/lib/contract/commands.json';
import enums from '../src/lib/contract/enums.json';
import job from '../src/lib/contract/job.json';
import roleBinding from '../src/lib/contract/role-binding.json';
import snapshot from '../src/lib/contract/snapshot.json';
import simulatorText from '../src/dev/simulator.ts?raw';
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
const samples: Record<string, Json> = {
  'job.json': job,
  'role-binding.json': roleBinding,
  'snapshot.json': snapshot,
  'answers.json': answers,
};

/** Where each nested record of a sample sits, and the interface that types it. */
const nested: Record<string, Record<string, string>> = {
  'job.json': {
    '': 'Job',
    printedGeometry: 'Geometry',
    sender: 'SenderSheet',
    printReport: 'PrintReport',
    timeline: 'JobTimeline',
    routeReason: 'RouteReason',
  },
  'role-binding.json': {
    '': 'RoleBinding',
    geometry: 'Geometry',
    health: 'RoleHealth',
    attention: 'PrinterAttention',
    'attention.stopped': 'StoppedJobs',
  },
  'snapshot.json': {
    '': 'AppSnapshot',
    server: 'ServerStatus',
    'server.addresses.0': 'LinkAddress',
    'server.discovery': 'DiscoveryStatus',
    'roles.0': 'RoleBinding',
    'devices.0': 'PairedDevice',
    'jobs.0': 'Job',
    'jobs.0.routeReason': 'RouteReason',
    overflowBlock: 'OverflowBlock',
    drive: 'DriveStatus',
    live: 'LiveStatus',
    'live.config': 'LiveConfig',
    today: 'TodayCounts',
    'lanes.0': 'LaneMetrics',
  },
  'answers.json': {
    galleryItem: 'GalleryItem',
    galleryEvent: 'GalleryEvent',
    galleryImage: 'GalleryImage',
    tidyReport: 'TidyReport',
    driveCandidate: 'DriveCandidate',
    liveDisplay: 'LiveDisplay',
    refreshStep: 'RefreshStep',
    calibrationAnswer: 'CalibrationAnswer',
    printReports: 'PrintReports',
    'printReports.today': 'TodayCounts',
    'printReports.current': 'ReportRow',
    'printReports.rows.0': 'ReportRow',
    reportExport: 'ReportExport',
    reportImport: 'ReportImport',
  },
};

/** The texts of `export type <name> = 'a' | 'b' …;`, in order; only a union of texts reads. */
function unionValues(name: string): string[] {
  const found = new RegExp(`export type ${name} =([^;]*);`).exec(typesText);
  if (!found) throw new Error(`types.ts has no type ${name}`);
  const body = found[1];
  if (!/^(\s*\|?\s*'[^']*')+\s*$/.test(body)) throw new Error(`${name} is not a union of texts`);
  return [...body.matchAll(/'([^']*)'/g)].map((m) => m[1]);
}

interface Command {
  name: string;
  args: string[];
}
const commandList = commands as Command[];
const commandArgs = new Map(commandList.map((c) => [c.name, c.args]));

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

describe('the enumerations', () => {
  for (const [name, values] of Object.entries(enums as Record<string, string[]>)) {
    it(`${name} has the core's texts, in order`, () => {
      expect(unionValues(name)).toEqual(values);
    });
  }
});

describe('the command list', () => {
  afterEach(() => installBridge(undefined));

  it('api.ts calls every command of the core with its argument keys', async () => {
    const calls: Command[] = [];
    installBridge({
      label: 'main',
      invoke: async (cmd, args) => {
        calls.push({ name: cmd, args: Object.keys(args ?? {}) });
        return null;
      },
      listen: async () => () => {},
      alert: async () => {},
      confirm: async () => true,
      openDialog: async () => null,
    });
    // Called without arguments, each method still sends every key it names.
    for (const method of Object.values(api) as (() => Promise<unknown>)[]) await method();
    const byName = (a: Command, b: Command) => a.name.localeCompare(b.name);
    expect([...calls].sort(byName)).toEqual([...commandList].sort(byName));
  });

  it('the simulator plays only commands of the core and reads only their argument keys', () => {
    const answer = simulatorText.slice(simulatorText.indexOf('answer(cmd: string'));
    const played = [...answer.slice(0, answer.indexOf('default:')).matchAll(/case '(\w+)':/g)].map((m) => m[1]);
    expect(played.length).toBeGreaterThan(0);
    const sim = new Simulator({ scenario: SCENARIOS.rush, printers: 2, speed: 6, seed: 0, platform: 'linux' }, 0);
    for (const name of played) {
      expect(commandArgs.has(name), `${name} is not a command of the core`).toBe(true);
      const read = new Set<string>();
      const args = new Proxy({} as Record<string, unknown>, {
        get: (_, key) => {
          if (typeof key === 'string') read.add(key);
          return undefined;
        },
      });
      sim.answer(name, args, 0);
      for (const key of read) expect(commandArgs.get(name), `${name} reads ${key}`).toContain(key);
    }
  });
});
