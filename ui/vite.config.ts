/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The launcher embeds exactly three files: dist/index.html, one script and one
// stylesheet under dist/assets/. Nothing else may be emitted.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  // `npm run dev`: the development page server that a development build of
  // the launcher (CMake option ZELKOR_DEV_PAGE_SERVER) loads its page from.
  // The launcher expects exactly this address, so another port is no fallback.
  server: {
    host: 'localhost',
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test-setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
