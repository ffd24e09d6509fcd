import { describe, expect, it } from 'vitest';
import { openableInBrowser, purchaseUrlOf } from './purchase-message';

const SHOP = 'https://shop.test';
const DEFAULT = 'https://item.test/item.htm?id=1';
const ITEM = 'https://item.test/item.htm?id=42';

describe('purchaseUrlOf', () => {
  it.each([
    ['a request of the shop page', SHOP, { type: 'shop-open-purchase', url: ITEM }, ITEM],
    ['a URL in blanks, trimmed', SHOP, { type: 'shop-open-purchase', url: `  ${ITEM}\n` }, ITEM],
    ['no url', SHOP, { type: 'shop-open-purchase' }, DEFAULT],
    ['a blank url', SHOP, { type: 'shop-open-purchase', url: ' \t ' }, DEFAULT],
    ['a url that is no text', SHOP, { type: 'shop-open-purchase', url: 42 }, DEFAULT],
    ['the application origin', 'app://localhost', { type: 'shop-open-purchase', url: ITEM }, null],
    ['another origin', 'https://evil.test', { type: 'shop-open-purchase', url: ITEM }, null],
    ['the shop host over http', 'http://shop.test', { type: 'shop-open-purchase', url: ITEM }, null],
    ['the shop host on another port', 'https://shop.test:8443', { type: 'shop-open-purchase', url: ITEM }, null],
    ['a sub-domain of the shop', 'https://a.shop.test', { type: 'shop-open-purchase', url: ITEM }, null],
    ['an opaque origin', 'null', { type: 'shop-open-purchase', url: ITEM }, null],
    ['another type', SHOP, { type: 'shop-open', url: ITEM }, null],
    ['no data', SHOP, null, null],
    ['a text as data', SHOP, 'shop-open-purchase', null],
  ])('%s', (_name, origin, data, expected) => {
    expect(purchaseUrlOf({ origin, data }, SHOP, DEFAULT)).toBe(expected);
  });
});

describe('openableInBrowser', () => {
  it.each([
    [ITEM, true],
    ['http://item.test/item.htm?id=1', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['data:text/html,<b>x</b>', false],
    ['not a url', false],
  ])('%s: %s', (url, expected) => {
    expect(openableInBrowser(url)).toBe(expected);
  });
});
