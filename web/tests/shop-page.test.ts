import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { parseSettingsFile, readPageSettings, SETTINGS_FILE, substituteSettings } from '../scripts/build-settings';

const shopDir = path.resolve(__dirname, '../shop');
const shopHtml = readFileSync(path.join(shopDir, 'shop.html'), 'utf8');
const shopJsSource = readFileSync(path.join(shopDir, 'shop.js'), 'utf8');

const SETTINGS = {
  TALLYMERE_WEB_HOST: 'shop.test',
  TALLYMERE_MARKETPLACE_ITEM_HOST: 'item.test',
  TALLYMERE_DEFAULT_ITEM_ID: '123456789012',
  TALLYMERE_IMAGE_CDN_DOMAIN: 'img.test',
};
const PURCHASE_URL = 'https://item.test/item.htm?id=123456789012';
const TITLE = '[电池版]通用维莫里跑轮计数器维莫里跑轮计圈器智能跑轮计数器';

/** The shop document as parsed, before its deferred script has run. */
function loadDocument(): void {
  const parsed = new DOMParser().parseFromString(shopHtml, 'text/html');
  document.documentElement.lang = parsed.documentElement.lang;
  document.head.innerHTML = parsed.head.innerHTML;
  document.body.innerHTML = parsed.body.innerHTML;
}

function runScript(source = shopJsSource): void {
  new Function(substituteSettings(source, SETTINGS))();
}

function loadPage(source?: string): void {
  loadDocument();
  runScript(source);
}

const byId = (id: string) => document.getElementById(id)!;

afterEach(() => {
  document.head.innerHTML = '';
  document.body.innerHTML = '';
});

describe('build settings of the page files', () => {
  it('default to the values of settings.cmake', () => {
    const defaults = parseSettingsFile(readFileSync(SETTINGS_FILE, 'utf8'));
    const settings = readPageSettings({});
    expect(settings.TALLYMERE_MARKETPLACE_ITEM_HOST).toBe(defaults.TALLYMERE_MARKETPLACE_ITEM_HOST);
    expect(settings.TALLYMERE_DEFAULT_ITEM_ID).toBe(defaults.TALLYMERE_DEFAULT_ITEM_ID);
    expect(settings.TALLYMERE_IMAGE_CDN_DOMAIN).toBe(defaults.TALLYMERE_IMAGE_CDN_DOMAINS.split(';')[0]);
  });

  it('take the values that the native build passes', () => {
    const settingsText = vi.fn(() => '');
    expect(readPageSettings(SETTINGS, settingsText)).toEqual(SETTINGS);
    expect(settingsText).not.toHaveBeenCalled();
  });

  it.each([
    ['TALLYMERE_MARKETPLACE_ITEM_HOST', "item.test'+alert(1)+'"],
    ['TALLYMERE_DEFAULT_ITEM_ID', '12&x=1'],
    ['TALLYMERE_WEB_HOST', 'shop.test/x?'],
    ['TALLYMERE_IMAGE_CDN_DOMAIN', 'img.test/evil'],
  ])('refuse %s = %s, which would change the file it is spliced into', (name, value) => {
    expect(() => readPageSettings({ ...SETTINGS, [name]: value })).toThrow(name);
  });

  it('fill every placeholder of the shop files and fail on one without a setting', () => {
    for (const file of ['shop.html', 'shop.js', 'shop.css']) {
      const text = readFileSync(path.join(shopDir, file), 'utf8');
      expect(substituteSettings(text, readPageSettings({}))).not.toMatch(/__TALLYMERE_/);
    }
    expect(substituteSettings('a __TALLYMERE_X__ b __TALLYMERE_X__', { TALLYMERE_X: 'v' })).toBe('a v b v');
    expect(() => substituteSettings('__TALLYMERE_MISSING__', SETTINGS)).toThrow('TALLYMERE_MISSING');
  });
});

describe('the shop document', () => {
  it('carries its head and the product texts before the script runs', () => {
    const doc = new DOMParser().parseFromString(shopHtml, 'text/html');
    expect(doc.documentElement.lang).toBe('zh-CN');
    expect(doc.querySelector('meta[charset]')!.getAttribute('charset')).toBe('UTF-8');
    expect(doc.querySelector('meta[name="viewport"]')!.getAttribute('content')).toBe(
      'width=device-width, initial-scale=1, viewport-fit=cover',
    );
    expect(doc.querySelector('meta[name="description"]')!.getAttribute('content')).toBe(
      'Velmori Counter 维莫里跑轮蓝牙计数器 — 商品详情',
    );
    expect(doc.title).toBe('购买设备 · Velmori Counter');
    expect(doc.querySelector('link[rel="stylesheet"]')!.getAttribute('href')).toBe('./shop.css');
    const script = doc.querySelector('script')!;
    expect([script.getAttribute('src'), script.hasAttribute('defer')]).toEqual(['./shop.js', true]);

    const text = (id: string) => doc.getElementById(id)!.textContent;
    expect(text('shop-title')).toBe(TITLE);
    expect(doc.getElementById('shop-title')!.tagName).toBe('H1');
    expect([text('shop-rating'), text('shop-price'), text('shop-sku'), text('btn-buy')]).toEqual([
      '10',
      '98',
      '白色',
      '立即购买',
    ]);
    const main = doc.getElementById('shop-main-image')!;
    expect([main.getAttribute('alt'), main.getAttribute('referrerpolicy')]).toEqual([
      '[电池版]通用维莫里跑轮计数器',
      'no-referrer',
    ]);
    expect(doc.getElementById('shop-thumbs')!.getAttribute('role')).toBe('tablist');
    expect(doc.getElementById('btn-cart')!.getAttribute('aria-label')).toBe('购物车');
    expect(doc.getElementById('shop-services')!.children).toHaveLength(0);
  });
});

describe('the shop script', () => {
  it('renders the services with their icons in order', () => {
    loadPage();
    const items = [...byId('shop-services').children];
    expect(items.map((li) => [li.className, li.querySelector('.shop-service-label')!.textContent])).toEqual([
      ['shop-service-item', '48小时内发货'],
      ['shop-service-item', '退货宝'],
      ['shop-service-item', '7天无理由退换'],
      ['shop-service-item', '极速退款'],
    ]);
    const icons = items.map((li) => li.querySelector('.shop-service-icon svg')!);
    for (const svg of icons) {
      expect([svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('stroke-width')]).toEqual([
        '16',
        '16',
        '1.2',
      ]);
      expect(svg.getAttribute('stroke')).toBe('currentColor');
    }
    expect(new Set(icons.map((svg) => svg.innerHTML)).size).toBe(4);
    expect(byId('shop-ship-from').textContent).toBe('广东佛山 ');
  });

  it('builds the gallery and moves the chosen picture on a click', () => {
    loadPage();
    const thumbs = [...byId('shop-thumbs').children] as HTMLButtonElement[];
    const main = byId('shop-main-image') as HTMLImageElement;
    expect(
      thumbs.map((t) => [
        t.className,
        t.getAttribute('role'),
        t.getAttribute('aria-selected'),
        t.getAttribute('aria-label'),
      ]),
    ).toEqual([
      ['shop-thumb is-active', 'tab', 'true', '主图 1'],
      ['shop-thumb', 'tab', 'false', '主图 2'],
      ['shop-thumb', 'tab', 'false', '主图 3'],
      ['shop-thumb', 'tab', 'false', '主图 4'],
    ]);
    const sources = thumbs.map((t) => t.querySelector('img')!.src);
    for (const src of sources) expect(src).toMatch(/^https:\/\/img\.test\//);
    expect(new Set(sources).size).toBe(4);
    expect(main.src).toBe(sources[0]);
    expect(main.alt).toBe(TITLE);

    thumbs[2].click();
    expect(main.src).toBe(sources[2]);
    expect(thumbs.map((t) => t.classList.contains('is-active'))).toEqual([false, false, true, false]);
    expect(thumbs.map((t) => t.getAttribute('aria-selected'))).toEqual(['false', 'false', 'true', 'false']);
  });

  it('lists the detail pictures lazily and loads every picture without a referrer', () => {
    loadPage();
    const details = [...byId('shop-detail-images').children] as HTMLImageElement[];
    expect(details).toHaveLength(17);
    for (const img of details) {
      expect([img.className, img.alt, img.getAttribute('loading')]).toEqual(['shop-detail-image', TITLE, 'lazy']);
    }
    for (const img of document.querySelectorAll('img')) {
      expect(img.getAttribute('referrerpolicy')).toBe('no-referrer');
      expect(img.getAttribute('decoding')).toBe('async');
    }
    expect((byId('shop-thumbs').querySelector('img') as HTMLImageElement).alt).toBe('');
  });

  it('loads protocol-relative pictures over https', () => {
    loadPage(shopJsSource.replace("'https://__TALLYMERE_IMAGE_CDN_DOMAIN__", "'//__TALLYMERE_IMAGE_CDN_DOMAIN__"));
    const all = [...document.querySelectorAll('img')].map((img) => img.getAttribute('src'));
    expect(all).toHaveLength(22);
    for (const src of all) expect(src).toMatch(/^https:\/\/img\.test\//);
  });

  it('skips elements the document does not have', () => {
    loadDocument();
    byId('shop-services').remove();
    byId('shop-thumbs').remove();
    byId('shop-price').remove();
    expect(() => runScript()).not.toThrow();
    expect(byId('shop-detail-images').children).toHaveLength(17);
  });

  it('opens the item page in a new window when not framed, once per click', () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    loadPage();
    byId('btn-buy').click();
    byId('btn-buy').click();
    byId('btn-cart').click();
    expect(open.mock.calls).toEqual([
      [PURCHASE_URL, '_blank', 'noopener,noreferrer'],
      [PURCHASE_URL, '_blank', 'noopener,noreferrer'],
      [PURCHASE_URL, '_blank', 'noopener,noreferrer'],
    ]);
  });

  it('posts the purchase message to the framing window instead', () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const postMessage = vi.fn();
    vi.spyOn(window, 'parent', 'get').mockReturnValue({ postMessage } as unknown as Window);
    loadPage();
    byId('btn-buy').click();
    byId('btn-cart').click();
    expect(postMessage.mock.calls).toEqual([
      [{ type: 'shop-open-purchase', url: PURCHASE_URL }, '*'],
      [{ type: 'shop-open-purchase', url: PURCHASE_URL }, '*'],
    ]);
    expect(open).not.toHaveBeenCalled();
  });
});
