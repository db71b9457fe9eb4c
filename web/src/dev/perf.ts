// Pace probe: a corner overlay that measures what the console costs the
// browser (frame times, snapshot-to-screen time, long tasks, page size, heap).
// Loaded only in a plain browser with "?sim&perf".

export interface PerfReport {
  fps: number;
  p95: number;
  slow: number;
  update: { p50: number; p95: number };
  longTasks: { count: number; ms: number };
  nodes: number;
  heap: number | null;
}

declare global {
  interface Window {
    __kvPerf?: PerfReport;
    __kvPerfUpdate?: (ms: number) => void;
  }
}

const REPORT_MS = 2000;

/** Element at min(n − 1, floor((n − 1) × p)) of the sorted list; 0 when empty. */
export function percentile(values: readonly number[], p: number): number {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  const n = sorted.length;
  return sorted[Math.min(n - 1, Math.floor((n - 1) * p))];
}

const round1 = (v: number) => Math.round(v * 10) / 10;

export function startPerfProbe(): void {
  let frames: number[] = [];
  let updates: number[] = [];
  let longTasks: number[] = [];
  let last = performance.now();

  const tick = (now: number) => {
    frames.push(now - last);
    last = now;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);

  window.__kvPerfUpdate = (ms: number) => updates.push(ms);

  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) longTasks.push(entry.duration);
    }).observe({ type: 'longtask', buffered: false });
  } catch {
    // no long-task timeline here: the frame figures still stand
  }

  const overlay = document.createElement('div');
  overlay.className = 'kv-perf';
  overlay.setAttribute('aria-hidden', 'true');
  Object.assign(overlay.style, {
    position: 'fixed',
    right: '8px',
    bottom: '8px',
    zIndex: '2147483647',
    padding: '8px 10px',
    borderRadius: '10px',
    font: '11px/1.45 ui-monospace, SFMono-Regular, Menlo, monospace',
    color: '#e6f6ff',
    background: 'rgba(8, 20, 32, 0.82)',
    pointerEvents: 'none',
    whiteSpace: 'pre',
  });
  document.body.appendChild(overlay);

  setInterval(() => {
    const sum = frames.reduce((a, b) => a + b, 0);
    const memory = (performance as Performance & { memory?: { usedJSHeapSize: number } }).memory;
    const report: PerfReport = {
      fps: Math.round((frames.length * 1000) / (sum === 0 ? 1 : sum)),
      p95: round1(percentile(frames, 0.95)),
      slow: frames.length === 0 ? 0 : round1((frames.filter((f) => f > 25).length * 100) / frames.length),
      update: { p50: round1(percentile(updates, 0.5)), p95: round1(percentile(updates, 0.95)) },
      longTasks: { count: longTasks.length, ms: Math.round(longTasks.reduce((a, b) => a + b, 0)) },
      nodes: document.getElementsByTagName('*').length,
      heap: memory ? round1(memory.usedJSHeapSize / 1048576) : null,
    };
    window.__kvPerf = report;
    overlay.textContent = [
      `fps ${report.fps}  p95 ${report.p95} ms  slow ${report.slow}%`,
      `update p50 ${report.update.p50} / p95 ${report.update.p95} ms`,
      `long tasks ${report.longTasks.count} (${report.longTasks.ms} ms)`,
      `nodes ${report.nodes}` + (report.heap === null ? '' : `  heap ${report.heap} MB`),
    ].join('\n');
    frames = [];
    updates = [];
    longTasks = [];
  }, REPORT_MS);
}
