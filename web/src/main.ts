import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import LivePage from './live/LivePage.svelte';
import { shellBridge, windowLabel } from './lib/bridge';

async function start(): Promise<void> {
  const target = document.getElementById('app');
  if (!target) throw new Error('#app tidak ditemukan');

  // The development aids exist only for a plain browser: inside the
  // application the shell's bridge is always there and they are never loaded.
  if (!shellBridge()) {
    const query = new URLSearchParams(location.search);
    if (query.has('sim')) {
      const { startSimulator } = await import('./dev/simulator');
      startSimulator(query);
      if (query.has('perf')) {
        const { startPerfProbe } = await import('./dev/perf');
        startPerfProbe();
      }
    }
  }

  mount(windowLabel() === 'live' ? LivePage : App, { target });
}

void start();
