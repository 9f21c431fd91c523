import { defineConfig } from 'vite';

// The output directory is chosen by the build (KVR_PAGE_OUT), so every build
// tree has its own copy of the page.
export default defineConfig({
  build: {
    outDir: process.env.KVR_PAGE_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
