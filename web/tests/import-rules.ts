import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

// The page's import direction: a module imports only its own layer and the layers below it, a
// feature never imports another feature, testing/ may import anything and only tests import it
// (tests may also use the helpers of tests/), and no module imports itself round a cycle
// (type-only imports included: they tie files together just the same).
const LAYERS = ['native', 'i18n', 'ui', 'features', 'app', 'entry'] as const;
type Layer = (typeof LAYERS)[number] | 'testing';

const SOURCE = /\.(ts|tsx|js|jsx)$/;
const TEST = /\.test\.(ts|tsx)$/;
const IMPORT =
  /(?:^|[;\n])\s*(?:import|export)\s+(?:type\s+)?(?:[^'";]*?\s+from\s+)?['"]([^'"]+)['"]|\bimport\(\s*['"]([^'"]+)['"]\s*\)/g;

/** The files under `dir`, as paths relative to it with forward slashes, and their text. */
export function readSources(dir: string): Map<string, string> {
  const files = new Map<string, string>();
  for (const entry of readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !SOURCE.test(entry.name)) continue;
    const full = path.join(entry.parentPath, entry.name);
    files.set(path.relative(dir, full).split(path.sep).join('/'), readFileSync(full, 'utf8'));
  }
  return files;
}

/** The module specifiers that `source` imports or re-exports, in order. */
export function importsOf(source: string): string[] {
  const code = source.replace(/^\s*\/\*[\s\S]*?\*\//gm, '').replace(/^\s*\/\/.*$/gm, '');
  return [...code.matchAll(IMPORT)].map((m) => m[1] ?? m[2]);
}

function layerOf(file: string): Layer | null {
  const [top, ...rest] = file.split('/');
  if (rest.length === 0) return 'entry';
  if (top === 'testing') return 'testing';
  return (LAYERS as readonly string[]).includes(top) && top !== 'entry' ? (top as Layer) : null;
}

function featureOf(file: string): string | null {
  const parts = file.split('/');
  return parts[0] === 'features' && parts.length > 2 ? parts[1] : null;
}

/** The file a relative specifier names among `files`, or null (a package, or a file not known). */
function resolve(files: Map<string, string>, from: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const joined = path.posix.normalize(path.posix.join('src', path.posix.dirname(from), specifier.replace(/\?.*$/, '')));
  const base = joined.startsWith('src/') ? joined.slice('src/'.length) : `../${joined}`;
  const candidates = [base, ...['.ts', '.tsx', '.js', '.jsx', '/index.ts', '/index.tsx'].map((ext) => base + ext)];
  return candidates.find((c) => files.has(c)) ?? base;
}

function allowed(layer: Layer): string {
  if (layer === 'testing') return 'anything';
  return LAYERS.slice(0, LAYERS.indexOf(layer) + 1)
    .filter((l) => l !== 'entry')
    .join(', ');
}

/** Every import of `files` (paths relative to src/) that breaks the rules, as one message each. */
export function importViolations(files: Map<string, string>): string[] {
  const problems: string[] = [];
  const graph = new Map<string, string[]>();
  for (const [file, source] of files) {
    const layer = layerOf(file);
    if (layer === null) {
      problems.push(`src/${file} is in no layer of the page (${LAYERS.slice(0, -1).join(', ')}, testing)`);
      continue;
    }
    const isTest = TEST.test(file);
    const edges: string[] = [];
    for (const specifier of importsOf(source)) {
      const target = resolve(files, file, specifier);
      if (target === null) continue;
      const where = `src/${file} imports '${specifier}'`;
      const targetLayer = layerOf(target);
      if (target.startsWith('../tests/') && isTest) continue;
      if (target.startsWith('..') || targetLayer === null) {
        problems.push(`${where}, which is outside the page's layers`);
        continue;
      }
      if (files.has(target) && !TEST.test(target)) edges.push(target);
      if (layer === 'testing') continue;
      if (targetLayer === 'testing') {
        if (!isTest) problems.push(`${where}: only tests import testing/`);
        continue;
      }
      const from = featureOf(file);
      const to = featureOf(target);
      if (from !== null && to !== null && from !== to) {
        problems.push(`${where}: the feature ${from} imports the feature ${to}; pass what it needs as props`);
      } else if (LAYERS.indexOf(targetLayer) > LAYERS.indexOf(layer)) {
        problems.push(`${where} (${targetLayer}): ${layer} may import only ${allowed(layer)}`);
      }
    }
    if (!isTest) graph.set(file, edges);
  }
  return [...problems, ...cycles(graph).map((c) => `import cycle: ${c.map((f) => `src/${f}`).join(' → ')}`)];
}

/** One cycle for each strongly connected group of modules, from its first file back to it. */
function cycles(graph: Map<string, string[]>): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  const visit = (v: string) => {
    index.set(v, index.size);
    low.set(v, index.get(v)!);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v)!, index.get(w)!));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const group: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      group.push(w);
    } while (w !== v);
    const selfLoop = (graph.get(v) ?? []).includes(v);
    if (group.length > 1 || selfLoop) found.push(pathRound(graph, new Set(group), group.sort()[0]));
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  return found;
}

/** A shortest path from `start` back to it inside `group`. */
function pathRound(graph: Map<string, string[]>, group: Set<string>, start: string): string[] {
  const previous = new Map<string, string>();
  const queue = [start];
  while (queue.length > 0) {
    const v = queue.shift()!;
    for (const w of graph.get(v) ?? []) {
      if (!group.has(w)) continue;
      if (w === start) {
        const route = [v];
        while (route[0] !== start) route.unshift(previous.get(route[0])!);
        return [...route, start];
      }
      if (!previous.has(w)) {
        previous.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start, start];
}
