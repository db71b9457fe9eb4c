import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';

// Every built file under /assets/ is named "<role>-<8 hash chars>.<ext>". The
// shell embeds exactly these files, so an unexpected asset fails the build
// instead of silently growing the page file table.
function assetRole(name: string): string {
  if (name.endsWith('.css')) return 'style';
  if (/^outfit-latin-400-normal\.woff2$/.test(name)) return 'outfit-regular';
  if (/^outfit-latin-600-normal\.woff2$/.test(name)) return 'outfit-semibold';
  if (/^fraunces-latin-wght-normal\.woff2$/.test(name)) return 'fraunces';
  if (/^icon\.(svg|png)$/.test(name)) return 'icon';
  throw new Error(`unexpected built asset: ${name}`);
}

const SCRIPT_ROLES: Record<string, string> = {
  bridge: 'bridge',
  simulator: 'simulator',
  perf: 'perf',
};

export default defineConfig({
  base: './',
  plugins: [tailwindcss(), svelte()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: true,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      output: {
        hashCharacters: 'hex',
        entryFileNames: 'assets/main-[hash:8].js',
        chunkFileNames: (chunk) => {
          const role = SCRIPT_ROLES[chunk.name];
          if (!role) throw new Error(`unexpected script chunk: ${chunk.name}`);
          return `assets/${role}-[hash:8].js`;
        },
        assetFileNames: (info) => {
          const name = (info.names?.[0] ?? '').split('/').pop() ?? '';
          const ext = name.slice(name.lastIndexOf('.'));
          return `assets/${assetRole(name)}-[hash:8]${ext}`;
        },
        manualChunks: (id) => {
          if (id.endsWith('/src/lib/bridge.ts')) return 'bridge';
          return undefined;
        },
      },
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // Dates and clocks are checked against fixed local times.
    env: { TZ: 'UTC' },
  },
});
