// A module of the page built on its own, at build time, into one self-contained ES module whose
// text the page imports as a string. The page evaluates that text (as a data URL module) when it
// first needs it: the code travels inside the one page document, yet costs nothing at start-up.
import path from 'node:path';
import { build, transformWithEsbuild, type Plugin, type Rollup } from 'vite';

/** The first line of every such module's text, by which the size report finds it in the page. */
export const MODULE_SOURCE_MARKER = '/* tallymere module source */';

export interface ModuleSourceOptions {
  /** The id the page imports, such as "virtual:chart-engine-source". */
  id: string;
  /** The module to build. */
  entry: string;
}

/** Bundles `entry` alone (minified, production) and returns its code; it may import nothing at run time. */
export async function bundleModuleSource(entry: string): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: 'warn',
    mode: 'production',
    define: { 'process.env.NODE_ENV': JSON.stringify('production') },
    build: {
      write: false,
      minify: 'esbuild',
      sourcemap: false,
      modulePreload: false,
      emptyOutDir: false,
      lib: { entry, formats: ['es'], fileName: () => path.basename(entry) },
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as Rollup.RollupOutput[];
  const chunks = outputs.flatMap((o) => o.output).filter((o): o is Rollup.OutputChunk => o.type === 'chunk');
  if (chunks.length !== 1) throw new Error(`${entry} must build into one chunk, got ${chunks.length}`);
  const [chunk] = chunks;
  if (chunk.imports.length > 0 || chunk.dynamicImports.length > 0) {
    throw new Error(`${entry} still imports ${[...chunk.imports, ...chunk.dynamicImports].join(', ')}`);
  }
  // Library builds keep their white space (for pure annotations): minify the one module fully.
  const minified = await transformWithEsbuild(chunk.code, path.basename(entry).replace(/\.tsx?$/, '.js'), {
    minify: true,
    format: 'esm',
    legalComments: 'none',
  });
  return `${MODULE_SOURCE_MARKER}\n${minified.code}`;
}

/**
 * `import source from id` gives the text of `entry` built on its own. The development server and
 * the tests import `entry` itself and get an empty text here (the page reads it only when built).
 */
export function moduleSource(options: ModuleSourceOptions): Plugin {
  const resolved = `\0${options.id}`;
  let building = false;
  return {
    name: 'tallymere-module-source',
    configResolved(config) {
      building = config.command === 'build';
    },
    resolveId(id) {
      return id === options.id ? resolved : null;
    },
    async load(id) {
      if (id !== resolved) return null;
      if (!building) return 'export default "";';
      this.addWatchFile(options.entry);
      const code = await bundleModuleSource(options.entry);
      return `export default ${JSON.stringify(code)};`;
    },
  };
}
