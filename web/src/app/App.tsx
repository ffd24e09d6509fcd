import { lazy, useCallback, useEffect, useState, useTransition, type ReactNode } from 'react';
import { useI18n, type TextKey } from '../i18n';
import { isInsideApp } from '../native/bridge';
import { bleStopScan } from '../native/commands';
import { useAppDialog } from '../ui/AppDialogProvider';
import { SidebarHeader } from './SidebarHeader';
import { useDemoRows } from './use-demo-rows';
import { useLiveDevices } from './use-live-devices';

// ---- Feature mount points: each later feature replaces the component file it names here. ----
import { CollectionPanel } from '../features/collection/CollectionPanel';
import { SAMPLE_STORE_FAILURE_KEYS, type SampleStoreFailure } from '../features/collection/sample-sender';
import { DeviceTable } from '../features/devices/DeviceTable';
import { useChartFilters } from '../features/filters/use-chart-filters';
import { FiltersBar } from '../features/filters/FiltersBar';
import { HourlyLapsScatterChart } from '../features/chart/HourlyLapsScatterChart';
import { ExportPanel } from '../features/export/ExportPanel';
import { SettingsButton } from '../features/settings/SettingsButton';
import { VersionLabel } from '../features/update/VersionLabel';
import { UpdateReadyBanner } from '../features/update/UpdateReadyBanner';
import { useAppUpdateChecks, useInteractiveUpdateCheck } from '../features/update/use-update-checks';
import { BuyTab } from '../features/shop/BuyTab';

// The scan log window's code is loaded when the devices table first opens it.
const BleScanLogModal = lazy(() =>
  import('../features/scan-log/BleScanLogModal').then((m) => ({ default: m.BleScanLogModal })),
);

export type TabId = 'devices' | 'chart' | 'export' | 'buy';

export const TABS: { id: TabId; labelKey: TextKey }[] = [
  { id: 'devices', labelKey: 'app.tabs.devices' },
  { id: 'chart', labelKey: 'app.tabs.chart' },
  { id: 'export', labelKey: 'app.tabs.export' },
  { id: 'buy', labelKey: 'app.tabs.buy' },
];

/** The chart panel is created when the browser is first idle, or after this delay without idle callbacks. */
export const CHART_IDLE_TIMEOUT_MS = 900;
export const CHART_FALLBACK_DELAY_MS = 380;

export function App() {
  const { t } = useI18n();
  const { alert } = useAppDialog();
  const insideApp = isInsideApp();

  const [activeTab, setActiveTab] = useState<TabId>('devices');
  const [chartMounted, setChartMounted] = useState(false);
  const [, startTransition] = useTransition();

  const [demoPreviewOpen, setDemoPreviewOpen] = useState(false);
  const demoPresentationMode = !insideApp || demoPreviewOpen;
  const endPreview = useCallback(() => setDemoPreviewOpen(false), []);
  const { demoRows, demoHydrateBusy } = useDemoRows(demoPresentationMode, alert, t, endPreview);
  const demoDataReady = demoPresentationMode && !demoHydrateBusy;

  const [collecting, setCollecting] = useState(false);
  const [intervalMin, setIntervalMin] = useState(1);
  const onSampleStoreFailure = useCallback(
    ({ kind, error }: SampleStoreFailure) => void alert(t(SAMPLE_STORE_FAILURE_KEYS[kind], { error })),
    [alert, t],
  );
  const {
    liveRows,
    liveChartInvalidateKey,
    liveChartReloadKey,
    liveDevicesKey,
    onCollectChange,
    onRemoveDevice,
    onAfterLiveClear,
  } = useLiveDevices({
    insideApp,
    demoPresentationMode,
    collecting,
    intervalMin,
    onSampleStoreFailure,
  });

  useAppUpdateChecks();
  const checkForUpdates = useInteractiveUpdateCheck();
  // The filters' device list follows the stored devices and names, not every sampling tick.
  const [chartDevicesKey, setChartDevicesKey] = useState('');
  const liveCatalogKey = `${liveChartReloadKey}\u241e${liveDevicesKey}\u241e${chartDevicesKey}`;
  const filters = useChartFilters({ demoPresentationMode, liveCatalogKey });

  useEffect(() => {
    const idle = window.requestIdleCallback;
    if (typeof idle === 'function') {
      const handle = idle(() => setChartMounted(true), { timeout: CHART_IDLE_TIMEOUT_MS });
      return () => window.cancelIdleCallback(handle);
    }
    const timer = window.setTimeout(() => setChartMounted(true), CHART_FALLBACK_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, []);

  const chooseTab = useCallback((tab: TabId) => {
    if (tab === 'chart') setChartMounted(true);
    startTransition(() => setActiveTab(tab));
  }, []);

  const onStopCollecting = useCallback(async () => {
    if (insideApp) await bleStopScan().catch(() => {});
    setCollecting(false);
  }, [insideApp]);
  const onToggleDemoPreview = useCallback(() => setDemoPreviewOpen((v) => !v), []);

  const tableRows = demoPresentationMode ? demoRows : liveRows;

  const panels: Record<TabId, ReactNode> = {
    devices: (
      <DeviceTable
        rows={tableRows}
        scanActive={collecting && !demoPresentationMode}
        embedded
        demoPresentationMode={demoPresentationMode}
        onCollectChange={demoPresentationMode ? undefined : onCollectChange}
        onRemoveDevice={demoPresentationMode ? undefined : onRemoveDevice}
        ScanLogWindow={BleScanLogModal}
      />
    ),
    chart: chartMounted ? (
      <HourlyLapsScatterChart
        key={demoPresentationMode ? 'chart-demo' : 'chart-live'}
        embedded
        workspaceVisible={activeTab === 'chart'}
        liveChartInvalidateKey={liveChartInvalidateKey}
        liveChartReloadKey={liveChartReloadKey}
        demoPresentationMode={demoPresentationMode}
        allowExitDemo
        onDemoPresentationModeChange={setDemoPreviewOpen}
        onStoredDevicesChange={setChartDevicesKey}
        filters={filters}
        renderFiltersBar={(slot) => <FiltersBar filters={filters} presentation="chartPanel" {...slot} />}
      />
    ) : null,
    export: (
      <ExportPanel
        filters={filters}
        useDemoDatabase={demoPresentationMode}
        demoDataReady={demoDataReady}
        rowsForFallbackCsv={tableRows}
        renderFiltersBar={(slot) => <FiltersBar filters={filters} presentation="exportPage" {...slot} />}
      />
    ),
    buy: <BuyTab active={activeTab === 'buy'} />,
  };

  return (
    <div
      className="flex h-full min-w-[1360px] gap-5 overflow-hidden bg-[#f6f7f9] p-5"
      style={{
        backgroundImage:
          'radial-gradient(circle at 20% -10%, rgba(37,99,235,0.12), transparent 45%), radial-gradient(circle at 90% 0%, rgba(14,165,233,0.1), transparent 42%)',
      }}
    >
      <aside className="flex h-full w-[340px] shrink-0 flex-col rounded-[14px] border border-slate-200 bg-white p-[18px] shadow-sm">
        <SidebarHeader />
        <div className="flex min-h-0 flex-1 flex-col overflow-y-auto">
          <CollectionPanel
            intervalMin={intervalMin}
            onIntervalMinChange={setIntervalMin}
            onCollectionChange={setCollecting}
            collecting={collecting}
            demoPresentationMode={demoPresentationMode}
            demoHydrateBusy={demoHydrateBusy}
          />
        </div>
        <SettingsButton
          demoPresentationMode={demoPresentationMode}
          demoPreviewOpen={demoPreviewOpen}
          demoPreviewBusy={demoPreviewOpen && demoHydrateBusy}
          onToggleDemoPreview={insideApp ? onToggleDemoPreview : undefined}
          collecting={collecting}
          onStopCollecting={onStopCollecting}
          onAfterLiveClear={onAfterLiveClear}
          checkForUpdates={checkForUpdates}
        />
        <VersionLabel />
      </aside>
      <main
        aria-label={t('app.workAreaAria')}
        className="flex min-w-0 flex-1 flex-col overflow-hidden rounded-[14px] border border-slate-200 bg-white shadow-sm"
      >
        <nav role="tablist" aria-label={t('app.tabNavAria')} className="flex shrink-0 border-b border-[#e8e8e8]">
          {TABS.map(({ id, labelKey }) => {
            const selected = activeTab === id;
            return (
              <button
                key={id}
                id={`main-tab-${id}`}
                type="button"
                role="tab"
                aria-selected={selected}
                aria-controls={`main-panel-${id}`}
                onClick={() => chooseTab(id)}
                className={`-mb-px border-b-2 px-10 py-3.5 text-[14px] focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-brand ${
                  selected
                    ? 'border-brand font-medium text-brand'
                    : 'border-transparent text-[#333333] hover:text-black'
                }`}
              >
                {t(labelKey)}
              </button>
            );
          })}
        </nav>
        <div id="main-workspace-panel" className="relative min-h-0 flex-1">
          {TABS.map(({ id }) => {
            const selected = activeTab === id;
            return (
              <section
                key={id}
                id={`main-panel-${id}`}
                role="tabpanel"
                aria-labelledby={`main-tab-${id}`}
                hidden={!selected}
                inert={!selected}
                className={`absolute inset-0 ${id === 'buy' ? 'overflow-hidden' : 'overflow-y-auto [scrollbar-gutter:stable]'}`}
              >
                {panels[id]}
              </section>
            );
          })}
        </div>
      </main>
      <UpdateReadyBanner />
    </div>
  );
}
