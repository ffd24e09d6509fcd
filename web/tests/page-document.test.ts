import { describe, expect, it, vi } from 'vitest';
import type { Rollup } from 'vite';
import {
  DEV_ENTRY_TAG,
  PRELOAD_MARKER,
  SCRIPT_DATA_URL_PREFIX,
  assemblePageDocument,
  pageDocument,
} from '../scripts/page-document';
import { template, templatePath } from './template';

// Characters that would break the attribute, the element or a String.replace pattern if the
// assembler did not encode and splice with care.
const SCRIPT = 'const s = "a&b<\'x\'>#frag"; console.log(`$& $1 $$ %41 正在加载`, s); </script>';
const STYLE = '.x{color:red}.x::after{content:"$& $1 $$"}@keyframes k{from{opacity:0}to{opacity:1}}';

function decodeScript(src: string): string {
  expect(src.startsWith(SCRIPT_DATA_URL_PREFIX)).toBe(true);
  const data = src.slice(SCRIPT_DATA_URL_PREFIX.length);
  // A raw "#" would end the URL at a fragment; only unreserved characters and escapes may remain.
  expect(data).toMatch(/^[A-Za-z0-9\-_.!~*'()%]*$/);
  return decodeURIComponent(data);
}

describe('assemblePageDocument on the page template', () => {
  const html = assemblePageDocument(template, SCRIPT, STYLE);
  const doc = new DOMParser().parseFromString(html, 'text/html');

  it('opens with the document type and the Chinese root element', () => {
    expect(html.startsWith('<!doctype html>\n<html lang="zh-CN">')).toBe(true);
  });

  it('lays out the head as meta, icon, viewport, title, splash style, script, page style', () => {
    const head = [...doc.head.children].map((el) => el.outerHTML.slice(0, 60));
    expect(head).toHaveLength(7);
    const [charset, icon, viewport, title, splashStyle, script, pageStyle] = doc.head.children;
    expect(charset.getAttribute('charset')).toBe('UTF-8');
    expect([icon.tagName, icon.getAttribute('rel'), icon.getAttribute('type'), icon.getAttribute('href')]).toEqual([
      'LINK',
      'icon',
      'image/svg+xml',
      './favicon.svg',
    ]);
    expect(viewport.getAttribute('name')).toBe('viewport');
    expect(viewport.getAttribute('content')).toBe('width=device-width, initial-scale=1.0');
    expect(title.textContent).toBe('Velmori Counter Tallymere');

    expect(splashStyle.tagName).toBe('STYLE');
    for (const needle of [
      '#app-boot-splash.boot-splash--out',
      '@keyframes boot-cube-spin',
      '@keyframes boot-pulse',
      '@keyframes boot-floor',
      'prefers-reduced-motion: reduce',
    ]) {
      expect(splashStyle.textContent).toContain(needle);
    }

    expect(script.tagName).toBe('SCRIPT');
    expect(script.getAttribute('type')).toBe('module');
    expect(decodeScript(script.getAttribute('src')!)).toBe(SCRIPT);
    expect(script.textContent).toBe('');

    expect(pageStyle.tagName).toBe('STYLE');
    expect(pageStyle.textContent).toBe(STYLE);
  });

  it('loads no other script or style file and keeps no comments', () => {
    expect(doc.querySelectorAll('script')).toHaveLength(1);
    expect(doc.querySelectorAll('link[rel="stylesheet"]')).toHaveLength(0);
    expect(html).not.toContain('<!--');
    expect(html).not.toContain(DEV_ENTRY_TAG);
  });

  it('keeps the body with its inline style, the splash and then the empty root', () => {
    expect(doc.body.getAttribute('style')).toBe('margin: 0; height: 100%; overflow: hidden; background-color: #020617');
    const [splash, root, ...rest] = doc.body.children;
    expect(rest).toHaveLength(0);
    expect(root.id).toBe('root');
    expect(root.childNodes).toHaveLength(0);

    expect(splash.id).toBe('app-boot-splash');
    expect([
      splash.getAttribute('aria-busy'),
      splash.getAttribute('aria-live'),
      splash.getAttribute('aria-label'),
    ]).toEqual(['true', 'polite', '正在加载应用']);
    const [stack, texts] = splash.children;
    expect(splash.children).toHaveLength(2);
    expect(stack.className).toBe('boot-cube-stack');
    expect(stack.getAttribute('aria-hidden')).toBe('true');
    expect([...stack.children].map((c) => [c.className, c.childNodes.length])).toEqual([
      ['boot-cube-glow', 0],
      ['boot-cube', 0],
      ['boot-cube-floor', 0],
    ]);
    expect([...texts.children].map((p) => [p.tagName, p.className, p.textContent])).toEqual([
      ['P', 'boot-brand', 'Velmori Counter Tallymere'],
      ['P', 'boot-sub', '正在加载界面…'],
    ]);
  });
});

describe('assemblePageDocument refuses', () => {
  const entry = DEV_ENTRY_TAG;
  it.each([
    ['a template without the entry', '<html><head></head></html>', STYLE],
    ['a template with the entry twice', `<head>${entry}${entry}</head>`, STYLE],
    ['a template with another script', `<head>${entry}<script src="./x.js"></script></head>`, STYLE],
    ['a template with a style sheet link', `<head>${entry}<link rel="stylesheet" href="./a.css"></head>`, STYLE],
    ['a style sheet that would close its element', `<head>${entry}</head>`, 'a::after{content:"</style>"}'],
  ])('%s', (_, input, style) => {
    expect(() => assemblePageDocument(input, 'x()', style)).toThrow();
  });
});

describe('the build plugin', () => {
  const chunk = (fileName: string, extra: Partial<Rollup.OutputChunk> = {}) =>
    ({ type: 'chunk', fileName, code: SCRIPT, imports: [], dynamicImports: [], ...extra }) as Rollup.OutputChunk;
  const asset = (fileName: string, source: string) => ({ type: 'asset', fileName, source }) as Rollup.OutputAsset;

  async function run(bundle: Rollup.OutputBundle) {
    const plugin = pageDocument({ template: templatePath });
    const emitted: { fileName: string; source: string }[] = [];
    const context = {
      error: (message: string) => {
        throw new Error(message);
      },
      emitFile: vi.fn((file: { fileName: string; source: string }) => emitted.push(file)),
      addWatchFile: vi.fn(),
    };
    const hook = plugin.generateBundle as {
      order: string;
      handler: (this: unknown, o: unknown, b: Rollup.OutputBundle) => Promise<void>;
    };
    expect(hook.order).toBe('post');
    await hook.handler.call(context, {}, bundle);
    return emitted;
  }

  it('replaces the chunk and its style sheet with the one document', async () => {
    const bundle: Rollup.OutputBundle = { 'page.js': chunk('page.js'), 'style.css': asset('style.css', STYLE) };
    const emitted = await run(bundle);

    expect(Object.keys(bundle)).toEqual([]);
    expect(emitted.map((f) => f.fileName)).toEqual(['index.html']);
    const doc = new DOMParser().parseFromString(emitted[0].source, 'text/html');
    expect(decodeScript(doc.querySelector('script')!.getAttribute('src')!)).toBe(SCRIPT);
    expect(doc.head.lastElementChild!.textContent).toBe(STYLE);
  });

  it.each([
    ['a split bundle', { 'page.js': chunk('page.js'), 'lazy.js': chunk('lazy.js') }],
    ['a chunk that still imports', { 'page.js': chunk('page.js', { dynamicImports: ['lazy.js'] }) }],
    ['a separate asset file', { 'page.js': chunk('page.js'), 'font.woff2': asset('font.woff2', '') }],
    [
      'a preload marker left in the chunk',
      { 'page.js': chunk('page.js', { code: `lazy(() => p(m, ${PRELOAD_MARKER}))` }) },
    ],
  ])('fails the build on %s', async (_, bundle) => {
    await expect(run(bundle as Rollup.OutputBundle)).rejects.toThrow();
  });
});
