import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// Both pages are embedded in the program; the bridge module (src/window.js)
// is imported by both page scripts and so becomes one shared chunk.
export default defineConfig({
  plugins: [vue()],
  // The program serves each window's pages below a path of its own: every
  // reference between them is relative.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        'quick-list': resolve(import.meta.dirname, 'quick-list.html'),
        // The bridge is an entry of its own so that its chunk keeps its
        // named exports (invoke, currentWindow, physicalSize,
        // localFileUrl): tests and pages import it by name.
        window: resolve(import.meta.dirname, 'src/window.js'),
      },
      preserveEntrySignatures: 'strict',
      // The bridge chunk keeps its export names (invoke, currentWindow, ...):
      // tests import it inside a page and call them by name.
      output: { minifyInternalExports: false },
    },
  },
});
