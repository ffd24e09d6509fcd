import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import type { DownloadProgress, SetDownloadProgress } from './download-progress';
import { UpdateProgressOverlay } from './UpdateProgressOverlay';
import { UpdateFlows } from './update-flows';

/** A downloaded installer waiting in the banner (or, when mandatory, in its prompt). */
export interface UpdateReady {
  installerPath: string;
  version: string;
  forceUpdate: boolean;
}

export interface UpdateDownloadValue {
  downloadProgress: DownloadProgress;
  /** A mandatory update downloads in the foreground; false whenever the progress is null. */
  downloadModal: boolean;
  setDownloadProgress: SetDownloadProgress;
  updateReady: UpdateReady | null;
  setUpdateReady: (ready: UpdateReady | null) => void;
  /** Keeps the page's update flows from downloading at the same time. */
  flows: UpdateFlows;
}

export type UpdateActions = Omit<UpdateDownloadValue, 'downloadProgress' | 'downloadModal'>;

const UpdateDownloadContext = createContext<UpdateDownloadValue | null>(null);
// Everything but the progress itself: progress events arrive once per received chunk, and the
// flows that only set it (held by App) need not redraw at each one.
const UpdateActionsContext = createContext<UpdateActions | null>(null);

export function UpdateDownloadProvider({ children }: { children?: ReactNode }) {
  const [progress, setProgress] = useState<{ value: DownloadProgress; modal: boolean }>({ value: null, modal: false });
  const [updateReady, setUpdateReady] = useState<UpdateReady | null>(null);
  const [flows] = useState(() => new UpdateFlows());

  const setDownloadProgress = useCallback<SetDownloadProgress>((value, options) => {
    setProgress(value === null ? { value: null, modal: false } : { value, modal: options?.modal === true });
  }, []);

  const actions = useMemo<UpdateActions>(
    () => ({ setDownloadProgress, updateReady, setUpdateReady, flows }),
    [setDownloadProgress, updateReady, flows],
  );
  const value = useMemo<UpdateDownloadValue>(
    () => ({ ...actions, downloadProgress: progress.value, downloadModal: progress.modal }),
    [actions, progress],
  );

  return (
    <UpdateActionsContext.Provider value={actions}>
      <UpdateDownloadContext.Provider value={value}>
        {children}
        <UpdateProgressOverlay progress={progress.value} modal={progress.modal} />
      </UpdateDownloadContext.Provider>
    </UpdateActionsContext.Provider>
  );
}

export function useUpdateDownload(): UpdateDownloadValue {
  const value = useContext(UpdateDownloadContext);
  if (!value) throw new Error('useUpdateDownload must be used within UpdateDownloadProvider');
  return value;
}

/** The provider's setters, ready installer and flows, without redrawing on progress. */
export function useUpdateActions(): UpdateActions {
  const value = useContext(UpdateActionsContext);
  if (!value) throw new Error('useUpdateDownload must be used within UpdateDownloadProvider');
  return value;
}
