import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// Both pages are embedded in the program; the bridge module (src/window.js)
// is imported by both page scripts and so becomes one shared chunk.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        'quick-list': resolve(import.meta.dirname, 'quick-list.html'),
      },
      // The bridge chunk keeps its export names (invoke, currentWindow, ...):
      // tests import it inside a page and call them by name.
      output: { minifyInternalExports: false },
    },
  },
});
