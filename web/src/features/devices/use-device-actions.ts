// The device command flows of the table: rename, LED flash, time sync and removal, plus the collect
// switch. Demo mode refuses the four with a reason; rename, flash and sync also need a scan and a
// ready row, and a flash or sync runs one at a time.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useI18n, type TextKey } from '../../i18n';
import { bleFlashDeviceLed, bleIsDeviceConnected, bleSetDeviceName, bleSyncDeviceTime } from '../../native/commands';
import { errorText } from '../../native/error-text';
import { listenNative, type Unlisten } from '../../native/events';
import type { DeviceRow } from '../../native/records';
import { useAppDialog } from '../../ui/AppDialogProvider';
import { isSilentFlashFailure, nameCheckMessage, validateDeviceName } from './device-format';
import type { RowActions } from './DeviceRowView';

export interface DeviceActionsOptions {
  rows: DeviceRow[];
  scanActive: boolean;
  demoPresentationMode: boolean;
  onCollectChange?: (id: string, value: boolean) => void;
  onRemoveDevice?: (id: string) => Promise<void>;
}

export interface DeviceActions {
  /** Stable: a row that did not change is not redrawn. */
  actions: RowActions;
  /** The row whose name editor is open, and the editor's text. */
  editingId: string | null;
  nameDraft: string;
  renameBusyId: string | null;
  flashBusyId: string | null;
  /** The device whose LED flashes now (the link has reached it). */
  flashingId: string | null;
  syncBusyId: string | null;
  /** A flash, sync or rename is running. */
  busy: boolean;
  /** The flash waits for the link to connect to the device. */
  connectingToastOpen: boolean;
  /** The reply of the last time sync, until its toast closes. */
  syncToastMessage: string | null;
  closeSyncToast: () => void;
}

export function useDeviceActions({
  rows,
  scanActive,
  demoPresentationMode,
  onCollectChange,
  onRemoveDevice,
}: DeviceActionsOptions): DeviceActions {
  const { t } = useI18n();
  const { alert, confirm } = useAppDialog();

  const [editingId, setEditingId] = useState<string | null>(null);
  const [nameDraft, setNameDraft] = useState('');
  const [renameBusyId, setRenameBusyId] = useState<string | null>(null);
  const [flashBusyId, setFlashBusyId] = useState<string | null>(null);
  const [flashingId, setFlashingId] = useState<string | null>(null);
  const [syncBusyId, setSyncBusyId] = useState<string | null>(null);
  const [connectingToastOpen, setConnectingToastOpen] = useState(false);
  const [syncToastMessage, setSyncToastMessage] = useState<string | null>(null);

  const busy = flashBusyId !== null || syncBusyId !== null || renameBusyId !== null;

  // The actions read the latest props and state through these, so their identities never change
  // and a row that did not change is not redrawn.
  const latest = useRef({
    rows,
    scanActive,
    demoPresentationMode,
    onCollectChange,
    onRemoveDevice,
    t,
    nameDraft,
    editingId,
  });
  latest.current = { rows, scanActive, demoPresentationMode, onCollectChange, onRemoveDevice, t, nameDraft, editingId };
  // Set at once when a flash or sync starts: a second press in the same turn finds it taken.
  const running = useRef(0);

  useEffect(() => {
    let ended = false;
    let unlisten: Unlisten | undefined;
    listenNative('flash-led-started', ({ deviceId }) => {
      setFlashingId(deviceId);
      setConnectingToastOpen(false);
    }).then(
      (u) => {
        if (ended) u();
        else unlisten = u;
      },
      () => {},
    );
    return () => {
      ended = true;
      unlisten?.();
    };
  }, []);

  const actions = useMemo<RowActions>(() => {
    const tr = () => latest.current.t;

    /** Demo mode refuses every device action. */
    const refusedInDemo = () => {
      if (!latest.current.demoPresentationMode) return false;
      void alert(tr()('collect.demoFeatureBlocked'));
      return true;
    };
    const refusedWithoutScan = (key: TextKey) => {
      if (latest.current.scanActive) return false;
      void alert(tr()(key));
      return true;
    };
    /** An offline or initialising row refuses; an id without a row goes on (the link decides). */
    const refusedByRow = (id: string) => {
      const row = latest.current.rows.find((r) => r.id === id);
      if (row && !row.live) {
        void alert(tr()('devices.offlineHint'));
        return true;
      }
      if (row && !row.initReady) {
        void alert(tr()('devices.initBlockedHint'));
        return true;
      }
      return false;
    };
    const closeEditor = () => {
      setEditingId(null);
      setNameDraft('');
    };

    return {
      collect: (id, value) => latest.current.onCollectChange?.(id, value),

      startEdit: (id) => {
        const row = latest.current.rows.find((r) => r.id === id);
        setEditingId(id);
        setNameDraft(row?.name ?? '');
      },

      draftChange: (text) => setNameDraft(text),

      cancelEdit: closeEditor,

      saveName: async (id) => {
        if (refusedInDemo() || refusedWithoutScan('devices.needScanShort') || refusedByRow(id)) return;
        const check = validateDeviceName(latest.current.nameDraft);
        if (!check.ok) {
          void alert(nameCheckMessage(tr(), check));
          return;
        }
        running.current++;
        setRenameBusyId(id);
        try {
          await bleSetDeviceName(id, check.value);
          if (latest.current.editingId === id) closeEditor();
        } catch (reason) {
          await alert(tr()('devices.renameFail', { error: errorText(reason) }));
        } finally {
          running.current--;
          setRenameBusyId(null);
        }
      },

      flash: async (id) => {
        if (refusedInDemo() || refusedWithoutScan('devices.needScanFlash') || refusedByRow(id)) return;
        if (running.current > 0) return;
        running.current++;
        setFlashBusyId(id);
        setFlashingId(null);
        try {
          const connected = await bleIsDeviceConnected(id);
          if (!connected) setConnectingToastOpen(true);
          await bleFlashDeviceLed(id);
        } catch (reason) {
          const text = errorText(reason);
          // A counter that did not answer in time is no failure worth a dialog.
          if (!isSilentFlashFailure(text)) await alert(tr()('devices.flashFail', { msg: text }));
        } finally {
          running.current--;
          setConnectingToastOpen(false);
          setFlashBusyId(null);
          setFlashingId(null);
        }
      },

      sync: async (id) => {
        if (refusedInDemo() || refusedWithoutScan('devices.needScanSync') || refusedByRow(id)) return;
        if (running.current > 0) return;
        running.current++;
        setSyncBusyId(id);
        try {
          const reply = await bleSyncDeviceTime(id);
          setSyncToastMessage(typeof reply === 'string' ? reply : String(reply ?? ''));
        } catch (reason) {
          await alert(tr()('devices.syncFail', { error: errorText(reason) }));
        } finally {
          running.current--;
          setSyncBusyId(null);
        }
      },

      remove: async (id) => {
        if (refusedInDemo()) return;
        const remove = latest.current.onRemoveDevice;
        if (!remove) return;
        const name = latest.current.rows.find((r) => r.id === id)?.name ?? id;
        const yes = await confirm(tr()('devices.removeConfirm', { name }), {
          confirmText: tr()('devices.removeConfirmYes'),
          cancelText: tr()('devices.cancel'),
        });
        if (!yes) return;
        if (latest.current.editingId === id) closeEditor();
        await remove(id);
      },
    };
  }, [alert, confirm]);
  const closeSyncToast = useCallback(() => setSyncToastMessage(null), []);

  return {
    actions,
    editingId,
    nameDraft,
    renameBusyId,
    flashBusyId,
    flashingId,
    syncBusyId,
    busy,
    connectingToastOpen,
    syncToastMessage,
    closeSyncToast,
  };
}
