import { act, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { FakeBridge } from '../testing/fake-bridge';
import { renderWithProviders } from '../testing/render';
import { App } from './App';

describe('the page shell', () => {
  it('shows the product name and the language switch in the sidebar', async () => {
    renderWithProviders(<App />, { bridge: new FakeBridge() });
    await act(async () => {});
    const name = screen.getByRole('heading', { name: 'Velmori Counter Tallymere' });
    expect(name.closest('aside')).not.toBeNull();
    expect(name.getAttribute('title')).toBe('Velmori Counter Tallymere');
    const group = screen.getByRole('group', { name: 'Language' });
    expect(
      within(group)
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['中', 'En']);
  });

  it('switches the language at once, stores it and sets the document language', async () => {
    const { user } = renderWithProviders(<App />, { bridge: new FakeBridge() });
    expect(screen.getByRole('button', { name: 'English' }).getAttribute('aria-pressed')).toBe('true');
    expect(document.documentElement.lang).toBe('en');

    await user.click(screen.getByRole('button', { name: '简体中文' }));
    expect(screen.getByRole('tab', { name: '设备列表' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '简体中文' }).getAttribute('aria-pressed')).toBe('true');
    expect(localStorage.getItem('tallymere.locale')).toBe('zh');
    expect(document.documentElement.lang).toBe('zh-CN');

    await user.click(screen.getByRole('button', { name: 'English' }));
    expect(localStorage.getItem('tallymere.locale')).toBe('en');
    expect(document.documentElement.lang).toBe('en');
  });

  it('keeps every panel mounted and shows only the selected one', async () => {
    const { user } = renderWithProviders(<App />, { bridge: new FakeBridge() });
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((t) => t.textContent)).toEqual(['Devices', 'Chart', 'Export', 'Buy device']);
    expect(screen.getByRole('tablist', { name: 'Switch workspace view' })).toBeTruthy();
    expect(screen.getByRole('main', { name: 'Main workspace: devices list, chart and export.' })).toBeTruthy();

    await user.click(screen.getByRole('tab', { name: 'Export' }));
    expect(screen.getByRole('tab', { name: 'Export' }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('tabpanel').id).toBe('main-panel-export');
    const devicesPanel = document.getElementById('main-panel-devices')!;
    expect(devicesPanel.hidden).toBe(true);
    expect(devicesPanel.getAttribute('aria-labelledby')).toBe('main-tab-devices');
    expect(within(devicesPanel).getByRole('heading', { name: 'Devices', hidden: true })).toBeTruthy();
  });

  it('creates the chart panel at once when its tab is chosen before the browser was idle', async () => {
    const { user } = renderWithProviders(<App />, { bridge: new FakeBridge() });
    expect(screen.queryByRole('region', { name: 'Laps scatter chart' })).toBeNull();
    await user.click(screen.getByRole('tab', { name: 'Chart' }));
    expect(screen.getByRole('region', { name: 'Laps scatter chart' })).toBeTruthy();
  });

  it('shows the version once the shell has answered', async () => {
    const bridge = new FakeBridge();
    renderWithProviders(<App />, { bridge });
    await act(async () => {});
    expect(screen.getByTestId('app-version').textContent).toBe('Version 0.1.3');
    expect(screen.getByTestId('app-version').getAttribute('title')).toBe('0.1.3');
  });
});
