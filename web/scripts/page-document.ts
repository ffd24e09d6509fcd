// Turns Vite's output into the one self-contained page document the shell serves: the page script
// travels as a data URL module and the style sheet inline, so loading the page costs the document
// request alone (plus the icon).
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import type { Plugin, Rollup } from 'vite';
import { substituteSettings } from './build-settings';

type OutputAsset = Rollup.OutputAsset;
type OutputChunk = Rollup.OutputChunk;

/** The dev entry in index.html; the build swaps it for the bundle. */
export const DEV_ENTRY_TAG = '<script type="module" src="/src/main.tsx"></script>';

export const SCRIPT_DATA_URL_PREFIX = 'data:text/javascript;charset=utf-8,';

export function assemblePageDocument(template: string, script: string, style: string): string {
  const withoutComments = template.replace(/<!--[\s\S]*?-->\s*/g, '');
  const parts = withoutComments.split(DEV_ENTRY_TAG);
  if (parts.length !== 2) {
    throw new Error(`the page template must hold the entry ${DEV_ENTRY_TAG} exactly once`);
  }
  if (/<script\b/i.test(parts.join('')) || /<link\b[^>]*rel=["']?stylesheet/i.test(parts.join(''))) {
    throw new Error('the page template may load no script or style sheet besides its entry');
  }
  if (/<\/style/i.test(style)) {
    throw new Error('the page style sheet contains "</style", which would end its element early');
  }
  // Percent-encoding leaves no quote, ampersand or "<" that could end the attribute or the element.
  const scriptTag = `<script type="module" src="${SCRIPT_DATA_URL_PREFIX}${encodeURIComponent(script)}"></script>`;
  const styleTag = `<style>${style.trim()}</style>`;
  // Joined, not String.replace: the bundle may well contain "$&" or "$1".
  return parts[0] + scriptTag + '\n    ' + styleTag + parts[1];
}

export interface PageDocumentOptions {
  /** The page template, also the dev server's index.html. */
  template: string;
  /** Files copied into the output beside the document, build settings filled in. */
  staticFiles?: Record<string, string>;
  /** Values of the `__NAME__` placeholders of the static files. */
  settings?: Record<string, string>;
}

/** Build-only plugin: replaces the emitted chunk and CSS with index.html and adds the static files. */
export function pageDocument(options: PageDocumentOptions): Plugin {
  return {
    name: 'tallymere-page-document',
    apply: 'build',
    enforce: 'post',
    // After Vite's own bundle hooks: its import analysis rewrites the preload markers of inlined
    // dynamic imports in generateBundle, and a chunk taken before that would keep them.
    generateBundle: {
      order: 'post',
      async handler(_output, bundle) {
        const chunks = Object.values(bundle).filter((o): o is OutputChunk => o.type === 'chunk');
        if (chunks.length !== 1) {
          this.error(`the page must build into one chunk, got ${chunks.map((c) => c.fileName).join(', ')}`);
        }
        const [chunk] = chunks;
        if (chunk.imports.length > 0 || chunk.dynamicImports.length > 0) {
          this.error(`the page chunk still imports ${[...chunk.imports, ...chunk.dynamicImports].join(', ')}`);
        }
        if (chunk.code.includes(PRELOAD_MARKER)) this.error('the page chunk still holds a preload marker of Vite');
        const styles = Object.values(bundle).filter(
          (o): o is OutputAsset => o.type === 'asset' && o.fileName.endsWith('.css'),
        );
        const style = styles.map((s) => String(s.source)).join('\n');
        const leftovers = Object.values(bundle).filter((o) => o !== chunk && !styles.includes(o as OutputAsset));
        if (leftovers.length > 0) {
          this.error(`the page would load separate files: ${leftovers.map((o) => o.fileName).join(', ')}`);
        }

        const template = await readFile(options.template, 'utf8');
        const document = assemblePageDocument(template, chunk.code, style);
        delete bundle[chunk.fileName];
        for (const s of styles) delete bundle[s.fileName];
        this.emitFile({ type: 'asset', fileName: 'index.html', source: document });

        for (const [fileName, source] of Object.entries(options.staticFiles ?? {})) {
          this.addWatchFile(source);
          const text = substituteSettings(await readFile(source, 'utf8'), options.settings ?? {});
          this.emitFile({ type: 'asset', fileName, source: text });
        }
      },
    },
  };
}

/** What Vite leaves in a chunk for the preloads of a dynamic import until its own hook replaces it. */
export const PRELOAD_MARKER = '__VITE_PRELOAD__';

export function staticFilesIn(dir: string, names: string[]): Record<string, string> {
  return Object.fromEntries(names.map((n) => [n, path.join(dir, n)]));
}
