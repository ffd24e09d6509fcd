import { act, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Locale } from '../../i18n';
import { FakeBridge } from '../../testing/fake-bridge';
import { renderWithProviders } from '../../testing/render';
import { FiltersBar, type FiltersBarProps } from './FiltersBar';
import { useChartFilters, type ChartFilters } from './use-chart-filters';

const IDS = ['aa:00:00:00:00:03', 'aa:00:00:00:00:01', 'aa:00:00:00:00:02'];

let current: ChartFilters;

function Harness({ presentation }: Pick<FiltersBarProps, 'presentation'>) {
  current = useChartFilters({ demoPresentationMode: false, liveCatalogKey: '' });
  return <FiltersBar filters={current} presentation={presentation} />;
}

async function setup(
  options: { presentation?: FiltersBarProps['presentation']; locale?: Locale; ids?: string[] } = {},
) {
  const { presentation = 'chartPanel', locale = 'en', ids = IDS } = options;
  const bridge = new FakeBridge().seedSamples(
    ids.map((deviceId) => ({ deviceId, recordedAt: '2025-03-01 10:00:00' })),
    Object.fromEntries(ids.map((id) => [id, `Wheel ${id.slice(-1)}`])),
  );
  const view = renderWithProviders(<Harness presentation={presentation} />, { bridge, locale });
  await act(async () => {});
  // Five selectable days from 2025-03-01, the latest selected.
  act(() => current.applyChartMetaFromSeries(new Date(2025, 2, 1, 8).getTime(), 4));
  return view;
}

const devicesButton = () => screen.getByRole('button', { name: /^Filter/ });

describe('the device picker', () => {
  it('stores null for every device and the others, sorted, for all but one', async () => {
    const { user } = await setup();
    expect(devicesButton().textContent).toBe('FilterAll (3)');

    await user.click(devicesButton());
    const dialog = screen.getByRole('dialog', { name: 'Device filter' });
    const boxes = within(dialog).getAllByRole('checkbox');
    expect(boxes.map((b) => (b as HTMLInputElement).checked)).toEqual([true, true, true]);
    expect(
      within(dialog)
        .getAllByRole('listitem')
        .map((li) => li.textContent),
    ).toEqual(['Wheel 1aa:00:00:00:00:01', 'Wheel 2aa:00:00:00:00:02', 'Wheel 3aa:00:00:00:00:03']);
    await user.click(within(dialog).getByRole('checkbox', { name: /Wheel 2/ }));
    await user.click(within(dialog).getByRole('button', { name: 'OK' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(current.appliedDeviceIds).toEqual(['aa:00:00:00:00:01', 'aa:00:00:00:00:03']);
    expect(devicesButton().textContent).toBe('Filter2/3');

    await user.click(devicesButton());
    await user.click(screen.getByRole('checkbox', { name: /Wheel 2/ }));
    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect(current.appliedDeviceIds).toBeNull();
  });

  it('keeps OK disabled after Clear until a device is ticked; Cancel and the backdrop apply nothing', async () => {
    const { user } = await setup();
    await user.click(devicesButton());
    await user.click(screen.getByRole('button', { name: 'Clear' }));
    const ok = screen.getByRole('button', { name: 'OK' }) as HTMLButtonElement;
    expect(ok.disabled).toBe(true);
    await user.click(screen.getByRole('checkbox', { name: /Wheel 3/ }));
    expect(ok.disabled).toBe(false);
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(current.appliedDeviceIds).toBeNull();

    await user.click(devicesButton());
    await user.click(screen.getByRole('button', { name: 'Clear' }));
    await user.click(screen.getByRole('button', { name: 'Select all' }));
    await user.click(screen.getByRole('checkbox', { name: /Wheel 1/ }));
    await user.click(within(screen.getByRole('dialog')).getByText('Device filter'));
    expect(screen.getByRole('dialog')).toBeTruthy();
    await user.click(screen.getByTestId('filter-dialog-backdrop'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(current.appliedDeviceIds).toBeNull();
  });

  it('is disabled with a summary of "—" while no device has samples', async () => {
    await setup({ ids: [] });
    expect((devicesButton() as HTMLButtonElement).disabled).toBe(true);
    expect(devicesButton().textContent).toBe('Filter—');
  });
});

describe('the range label', () => {
  it.each([
    ['chartPanel', 'en', '2025-03-05 — 2025-03-05'],
    ['chartPanel', 'zh', '2025-03-05 ～ 2025-03-05'],
    ['exportPage', 'zh', '2025-03-05 — 2025-03-05'],
  ] as const)('%s in %s', async (presentation, locale, label) => {
    await setup({ presentation, locale });
    expect(screen.getByText(label)).toBeTruthy();
  });
});

describe('the calendar dialog', () => {
  it('applies a one-day pick as that day, keeps both ends on an unchanged OK, and closes on Escape', async () => {
    const { user } = await setup({ presentation: 'exportPage' });
    const open = () => user.click(screen.getByRole('button', { name: /2025-03-05 — 2025-03-05/ }));

    await open();
    const dialog = screen.getByRole('dialog', { name: 'Calendar range' });
    expect(dialog.querySelector('.export-daypicker.rdp-root')).not.toBeNull();
    // Days outside the loaded span cannot be picked.
    expect((within(dialog).getByRole('button', { name: /March 6th, 2025/ }) as HTMLButtonElement).disabled).toBe(true);
    await user.click(within(dialog).getByRole('button', { name: 'OK' }));
    expect([current.rangeDayIdxFrom, current.rangeDayIdxTo]).toEqual([4, 4]);

    await open();
    // The pending range starts as the selected day; clicking it again empties it.
    await user.click(screen.getByRole('button', { name: /March 5th, 2025/ }));
    expect((screen.getByRole('button', { name: 'OK' }) as HTMLButtonElement).disabled).toBe(true);
    await user.click(screen.getByRole('button', { name: /March 2nd, 2025/ }));
    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect([current.rangeDayIdxFrom, current.rangeDayIdxTo]).toEqual([1, 1]);
    expect(current.exportSelection).toEqual({ kind: 'single', date: new Date(2025, 2, 2) });

    await user.click(screen.getByRole('button', { name: /2025-03-02 — 2025-03-02/ }));
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();

    await user.click(screen.getByRole('button', { name: 'Reset to latest day' }));
    expect([current.rangeDayIdxFrom, current.rangeDayIdxTo]).toEqual([4, 4]);
  });

  it.each([
    ['zh', ['前往上个月', '前往下个月'], '2025年3月5日 星期三，已选择'],
    ['en', ['Go to the Previous Month', 'Go to the Next Month'], 'Wednesday, March 5th, 2025, selected'],
  ] as const)('names its controls in the page language (%s), and holds Tab', async (locale, nav, day) => {
    const { user } = await setup({ locale });
    await user.click(screen.getByRole('button', { name: /2025-03-05/ }));
    const dialog = screen.getByRole('dialog');
    const names = within(dialog)
      .getAllByRole('button')
      .map((b) => b.getAttribute('aria-label'));
    expect(names.slice(0, 2)).toEqual(nav);
    expect(names).toContain(day);

    for (let i = 0; i < 8; i++) {
      await user.tab();
      expect(dialog.contains(document.activeElement)).toBe(true);
    }
    await user.tab({ shift: true });
    expect(dialog.contains(document.activeElement)).toBe(true);
  });

  it('starts the week on Monday in Chinese and on Sunday in English', async () => {
    const { user, unmount } = await setup({ locale: 'zh' });
    await user.click(screen.getByRole('button', { name: /2025-03-05/ }));
    const firstWeekday = () => document.querySelector('.rdp-weekday')?.getAttribute('aria-label');
    expect(firstWeekday()).toBe('星期一');
    unmount();
    const again = await setup({ locale: 'en' });
    await again.user.click(screen.getByRole('button', { name: /2025-03-05/ }));
    expect(firstWeekday()).toBe('Sunday');
  });
});
