import { act, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../../testing/fake-bridge';
import { renderWithProviders } from '../../testing/render';
import { BuyTab } from './BuyTab';
import { DEFAULT_PRODUCT_URL, SHOP_ORIGIN, SHOP_PAGE_URL } from './shop-settings';

function post(data: unknown, origin = SHOP_ORIGIN) {
  act(() => {
    window.dispatchEvent(new MessageEvent('message', { data, origin }));
  });
}

afterEach(() => {
  delete window.__tallymere;
});

describe('BuyTab', () => {
  it('frames the shop page, and keeps it while another tab is shown', () => {
    const { rerender } = renderWithProviders(<BuyTab active />, { bridge: new FakeBridge() });
    const frame = screen.getByTitle('Product purchase page');
    expect(frame.getAttribute('src')).toBe(SHOP_PAGE_URL);
    expect(SHOP_PAGE_URL).toMatch(/^https:\/\/[^/]+\/shop\.html$/);
    expect(frame.getAttribute('referrerpolicy')).toBe('no-referrer-when-downgrade');
    expect(frame.getAttribute('allow')).toBe('fullscreen');
    // Scripts and the shop's own origin (its purchase messages come from it), never top navigation.
    expect(frame.getAttribute('sandbox')?.split(' ').sort()).toEqual([
      'allow-popups',
      'allow-same-origin',
      'allow-scripts',
    ]);
    expect(frame.className).not.toContain('invisible');

    rerender(<BuyTab active={false} />);
    const hidden = screen.getByTitle('Product purchase page');
    expect(hidden).toBe(frame);
    expect(hidden.className).toContain('invisible');
    expect(hidden.className).toContain('pointer-events-none');
  });

  it('hands each purchase request of the shop page to the browser command, and nothing else', async () => {
    const bridge = new FakeBridge();
    renderWithProviders(<BuyTab active />, { bridge });
    const item = `https://${bridge.shopHosts[0]}/item.htm?id=7`;
    post({ type: 'shop-open-purchase', url: ` ${item} ` });
    post({ type: 'shop-open-purchase', url: ` ${item} ` });
    post({ type: 'shop-open-purchase' });
    post({ type: 'shop-open-purchase', url: item }, 'app://localhost');
    post({ type: 'other', url: item });
    await waitFor(() => expect(bridge.callsOf('open_shop_product_in_browser')).toHaveLength(3));
    expect(bridge.callsOf('open_shop_product_in_browser')).toEqual([
      { url: item },
      { url: item },
      { url: DEFAULT_PRODUCT_URL },
    ]);
  });

  it('shows nothing when the command refuses', async () => {
    const bridge = new FakeBridge().failNext('open_shop_product_in_browser', 'unsupported shop url');
    renderWithProviders(<BuyTab active />, { bridge });
    post({ type: 'shop-open-purchase', url: 'https://elsewhere.test/' });
    await waitFor(() => expect(bridge.callsOf('open_shop_product_in_browser')).toHaveLength(1));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('outside the window opens https links alone, without opener or referrer', () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    renderWithProviders(<BuyTab active />, { bridge: null });
    post({ type: 'shop-open-purchase', url: 'javascript:alert(1)' });
    post({ type: 'shop-open-purchase', url: 'http://item.test/item.htm?id=1' });
    post({ type: 'shop-open-purchase', url: 'https://item.test/item.htm?id=1' });
    expect(open.mock.calls).toEqual([['https://item.test/item.htm?id=1', '_blank', 'noopener,noreferrer']]);
  });

  it('stops listening when unmounted', async () => {
    const bridge = new FakeBridge();
    const { unmount } = renderWithProviders(<BuyTab active />, { bridge });
    unmount();
    post({ type: 'shop-open-purchase' });
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf('open_shop_product_in_browser')).toEqual([]);
  });
});
