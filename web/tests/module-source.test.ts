// @vitest-environment node
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { MODULE_SOURCE_MARKER, bundleModuleSource } from '../scripts/module-source';

describe('bundleModuleSource', () => {
  let dir = '';
  afterAll(() => rm(dir, { recursive: true, force: true }));

  it('builds a module and what it imports into one minified text that runs as a module of its own', async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'module-source-'));
    await writeFile(path.join(dir, 'helper.ts'), 'export const twice = (n: number): number => n * 2;\n');
    await writeFile(
      path.join(dir, 'entry.ts'),
      "import { twice } from './helper';\n// a comment that must not survive\nexport const engine = { run: (n: number) => twice(n) + 1 };\n",
    );
    const code = await bundleModuleSource(path.join(dir, 'entry.ts'));
    expect(code.startsWith(`${MODULE_SOURCE_MARKER}\n`)).toBe(true);
    expect(code).not.toMatch(/\bimport\b|a comment/);
    const mod = await import(/* @vite-ignore */ `data:text/javascript;charset=utf-8,${encodeURIComponent(code)}`);
    expect(mod.engine.run(20)).toBe(41);
  }, 60_000);
});
