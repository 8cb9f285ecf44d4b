import { defineConfig } from 'vitest/config';

// Real-browser tests: Debian's Chromium against the built page (run `vite build` first).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['browser/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
