import { useEffect, useRef, useState } from 'react';
import type { Translate } from '../i18n';
import * as native from '../native/commands';
import { errorText } from '../native/error-text';
import type { DeviceRow } from '../native/records';
import { rowFromDemo } from './row-mapping';

/** The demo rows, loaded whenever demo mode turns on; a failed load ends the preview. */
export function useDemoRows(
  demoPresentationMode: boolean,
  alert: (message: string) => Promise<void>,
  t: Translate,
  endPreview: () => void,
) {
  const [demoRows, setDemoRows] = useState<DeviceRow[]>([]);
  const [demoHydrateBusy, setDemoHydrateBusy] = useState(false);
  const latest = useRef({ alert, t, endPreview });
  latest.current = { alert, t, endPreview };

  useEffect(() => {
    if (!demoPresentationMode) {
      setDemoRows([]);
      setDemoHydrateBusy(false);
      return;
    }
    let current = true;
    setDemoHydrateBusy(true);
    void (async () => {
      try {
        await native.demoEnsureDataset();
        const rows = await native.demoGetDeviceTableRows();
        if (current) setDemoRows(rows.map(rowFromDemo));
      } catch (reason) {
        if (!current) return;
        const { alert: show, t: text, endPreview: end } = latest.current;
        void show(text('app.demoRowsLoadFail', { error: errorText(reason) }));
        setDemoRows([]);
        end();
      } finally {
        if (current) setDemoHydrateBusy(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [demoPresentationMode]);

  return { demoRows, demoHydrateBusy };
}
