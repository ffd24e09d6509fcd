import { act, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceRow } from '../../native/records';
import { FakeBridge, FAKE_TEXTS } from '../../testing/fake-bridge';
import { deviceRow } from '../../testing/fixtures';
import { renderWithProviders } from '../../testing/render';
import { ExportPanel, type ExportFiltersInput, type ExportPanelProps } from './ExportPanel';
import type { DaySelection } from './fallback-csv';

const day5: DaySelection = { kind: 'single', date: new Date(2025, 2, 5) };

function panel(props: Partial<ExportPanelProps> & { selection?: DaySelection; ids?: string[] | null } = {}) {
  const { selection = day5, ids = null, ...rest } = props;
  const filters: ExportFiltersInput = { exportSelection: selection, appliedDeviceIds: ids };
  return (
    <ExportPanel
      filters={filters}
      useDemoDatabase={false}
      demoDataReady={false}
      rowsForFallbackCsv={[]}
      renderFiltersBar={({ disabled }) => <div data-testid="filters" data-disabled={String(!!disabled)} />}
      {...rest}
    />
  );
}

const exportButton = () => screen.getByRole('button', { name: /^(Export|Exporting…)$/ }) as HTMLButtonElement;

let downloads: { name: string; type: string; text: Promise<string> }[];

// The bytes of a blob as text, a leading byte-order mark kept (jsdom's Blob has no text()).
function blobText(blob: Blob): Promise<string> {
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new TextDecoder('utf-8', { ignoreBOM: true }).decode(reader.result as ArrayBuffer));
    reader.readAsArrayBuffer(blob);
  });
}

beforeEach(() => {
  downloads = [];
  const blobs = new Map<string, Blob>();
  let n = 0;
  vi.stubGlobal(
    'URL',
    Object.assign(URL, {
      createObjectURL: (blob: Blob) => {
        const url = `blob:test/${++n}`;
        blobs.set(url, blob);
        return url;
      },
      revokeObjectURL: (url: string) => blobs.delete(url),
    }),
  );
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    const blob = blobs.get(this.getAttribute('href') ?? '')!;
    downloads.push({ name: this.download, type: blob.type, text: blobText(blob) });
  });
});

describe('exporting from the store', () => {
  it('sends the chosen day, devices and merge choice, and shows where the file went', async () => {
    const bridge = new FakeBridge().seedSamples([{ deviceId: 'b', recordedAt: '2025-03-05 10:00:00' }]);
    const { user } = renderWithProviders(panel({ ids: ['b'] }), { bridge });
    await user.click(screen.getByRole('checkbox', { name: 'Merge by clock hour' }));
    await user.click(exportButton());
    expect(bridge.callsOf('export_devices_save_as')).toEqual([
      { args: { filter: { kind: 'single', date: '2025-03-05' }, deviceIds: ['b'], mergeByHour: true } },
    ]);
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toBe('Exported successfully.\n/home/user/saved/ble-tallymere-export.csvOK');
    await user.click(within(dialog).getByRole('button', { name: 'OK' }));
    expect(exportButton().disabled).toBe(false);

    bridge.saveDialogAnswer = null;
    await user.click(exportButton());
    await act(async () => {});
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('runs one export at a time, the tab disabled until its alert is closed', async () => {
    const bridge = new FakeBridge().seedSamples([{ deviceId: 'b', recordedAt: '2025-03-05 10:00:00' }]);
    const held = bridge.hold('export_devices_save_as');
    const { user } = renderWithProviders(panel(), { bridge });
    await user.click(exportButton());
    await held.called;
    expect(exportButton().textContent).toBe('Exporting…');
    expect(exportButton().disabled).toBe(true);
    expect(screen.getByTestId('filters').dataset.disabled).toBe('true');
    exportButton().click();
    held.release();
    const dialog = await screen.findByRole('dialog');
    expect(exportButton().disabled).toBe(true);
    await user.click(within(dialog).getByRole('button', { name: 'OK' }));
    expect(exportButton().disabled).toBe(false);
    expect(bridge.callsOf('export_devices_save_as')).toHaveLength(1);
  });
});

describe('a failed live export', () => {
  const rows: DeviceRow[] = [
    deviceRow('aa:01', {
      name: 'Wheel "one"',
      incremental: 4,
      todayCount: 40,
      speed: 1.5,
      updatedAt: '2025-03-05 10:00:00',
    }),
    deviceRow('aa:02', { name: 'Two', incremental: 2, todayCount: 9, updatedAt: '2025-03-04 23:59:00' }),
    deviceRow('aa:03', { name: 'Three', incremental: 1, todayCount: 1, updatedAt: '2025-03-05 08:00:00' }),
  ];

  it('downloads a CSV of the table rows of the selection, then says why', async () => {
    const bridge = new FakeBridge(); // an empty store: the export fails with its no-rows text
    const { user } = renderWithProviders(panel({ rowsForFallbackCsv: rows }), { bridge });
    await user.click(screen.getByRole('checkbox', { name: 'Merge by clock hour' }));
    await user.click(exportButton());
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toBe(
      `Exported CSV from the current table instead. Offline or DB reason: ${FAKE_TEXTS.exportEmpty}OK`,
    );
    expect(downloads).toHaveLength(1);
    expect(downloads[0].name).toMatch(/^ble-tallymere-export_day_ui_\d{4}-\d\d-\d\d_\d{4}\.csv$/);
    expect(downloads[0].type).toBe('text/csv;charset=utf-8');
    expect(await downloads[0].text).toBe(
      '\uFEFF时间,设备名称,设备ID,增量圈数,当天圈数,速度\r\n' +
        '2025-03-05 10:00:00,"Wheel ""one""",aa:01,4,40,1.50\r\n' +
        '2025-03-05 08:00:00,Three,aa:03,1,1,0.00',
    );
  });

  it('says that nothing matched when no table row falls in the selection', async () => {
    const bridge = new FakeBridge().failNext('export_devices_save_as', 'disk I/O error');
    const range: DaySelection = { kind: 'range', from: new Date(2025, 2, 9), to: new Date(2025, 2, 1) };
    const { user } = renderWithProviders(panel({ rowsForFallbackCsv: rows, selection: range, ids: ['aa:09'] }), {
      bridge,
    });
    await user.click(exportButton());
    expect(bridge.callsOf('export_devices_save_as')[0].args.filter).toEqual({
      kind: 'range',
      from: '2025-03-01',
      to: '2025-03-09',
    });
    expect((await screen.findByRole('dialog')).textContent).toBe(
      'Could not export from database and no rows matched the selection «2025-03-01 — 2025-03-09». Details: disk I/O errorOK',
    );
    expect(downloads).toEqual([]);
  });
});

describe('the demo store', () => {
  it('waits for the demo data, and a failure never writes a fallback file', async () => {
    const bridge = new FakeBridge();
    const rows = [deviceRow('demo-device-01', { updatedAt: '2025-03-05 10:00:00' })];
    const { user, rerender } = renderWithProviders(panel({ useDemoDatabase: true, rowsForFallbackCsv: rows }), {
      bridge,
    });
    expect(exportButton().disabled).toBe(true);
    expect((screen.getByRole('checkbox') as HTMLInputElement).disabled).toBe(true);
    rerender(panel({ useDemoDatabase: true, demoDataReady: true, rowsForFallbackCsv: rows }));
    await user.click(exportButton());
    expect(bridge.callsOf('demo_export_devices_save_as')).toHaveLength(1);
    expect((await screen.findByRole('dialog')).textContent).toBe(`Export failed: ${FAKE_TEXTS.demoExportEmpty}OK`);
    expect(downloads).toEqual([]);
  });
});
