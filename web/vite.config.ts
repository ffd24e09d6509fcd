import path from 'node:path';
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';
import { readPageSettings } from './scripts/build-settings';
import { pageDocument, staticFilesIn } from './scripts/page-document';

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = readPageSettings();

export default defineConfig({
  base: './',
  // The page's own code reads the build settings as constants (features/shop/shop-settings.ts).
  define: Object.fromEntries(Object.entries(settings).map(([name, value]) => [`__${name}__`, JSON.stringify(value)])),
  plugins: [
    tailwindcss(),
    pageDocument({
      template: path.join(here, 'index.html'),
      staticFiles: staticFilesIn(path.join(here, 'shop'), ['shop.html', 'shop.js', 'shop.css']),
      settings,
    }),
  ],
  server: { port: 5173, strictPort: true },
  build: {
    outDir: path.join(here, '../dist'),
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    modulePreload: false,
    // Everything the page imports becomes part of the bundle; there is no second file to fetch.
    assetsInlineLimit: () => true,
    rollupOptions: {
      input: path.join(here, 'src/main.tsx'),
      output: { inlineDynamicImports: true, entryFileNames: 'page.js', assetFileNames: '[name][extname]' },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'tests/**/*.test.{ts,tsx}'],
    setupFiles: ['src/testing/setup.ts'],
    restoreMocks: true,
  },
});
