// Saving the chart as a PNG: inside the app through the native save dialog, in a browser as a
// download.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { format } from 'date-fns';
import { useI18n } from '../../i18n';
import { isInsideApp } from '../../native/bridge';
import { saveChartPngSaveAs } from '../../native/commands';
import { errorText } from '../../native/error-text';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { downloadUrl } from '../../ui/download';
import type { ChartInstance } from './chart-instance';

const PNG_DATA_URL_PREFIX = 'data:image/png;base64,';

/**
 * The saving of the image of `chartRef`'s chart, one at a time; `ready` is false while no series
 * is loaded, when saving does nothing.
 */
export function useSaveChartImage(ready: boolean, chartRef: RefObject<ChartInstance | null>) {
  const { t } = useI18n();
  const { alert } = useAppDialog();
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const saveImage = useCallback(async () => {
    if (!ready || savingRef.current) return;
    const chart = chartRef.current;
    if (!chart) {
      await alert(t('chart.saveImageFail', { error: t('chart.saveImageNotReady') }));
      return;
    }
    savingRef.current = true;
    setSaving(true);
    try {
      // The image shows the chart at rest: no tooltip, no point left in its hover state.
      chart.dispatchAction({ type: 'hideTip' });
      chart.dispatchAction({ type: 'downplay' });
      const url = chart.getDataURL({ type: 'png', pixelRatio: 2, backgroundColor: '#ffffff' });
      const base64 = url.startsWith(PNG_DATA_URL_PREFIX) ? url.slice(PNG_DATA_URL_PREFIX.length).trim() : '';
      if (!base64) {
        await alert(t('chart.saveImageFail', { error: t('chart.saveImageDecodeFail') }));
        return;
      }
      const defaultFileName = `hourly-laps-scatter_${format(new Date(), 'yyyy-MM-dd_HHmmss')}.png`;
      if (isInsideApp()) {
        const path = await saveChartPngSaveAs({ pngBase64: base64, defaultFileName });
        if (path) await alert(t('export.alertSuccess', { path }));
      } else {
        downloadUrl(url, defaultFileName);
      }
    } catch (error) {
      await alert(t('chart.saveImageFail', { error: errorText(error) }));
    } finally {
      savingRef.current = false;
      if (mounted.current) setSaving(false);
    }
  }, [ready, chartRef, alert, t]);

  return { saving, saveImage };
}
