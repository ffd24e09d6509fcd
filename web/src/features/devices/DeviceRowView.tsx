import { memo, useEffect, useRef, type KeyboardEvent } from 'react';
import { useI18n } from '../../i18n';
import type { DeviceRow } from '../../native/records';
import { OUTLINE_BUTTON, PRIMARY_BUTTON, SECONDARY_BUTTON } from '../../ui/button-styles';
import {
  countText,
  MAX_NAME_CHARS,
  rssiTier,
  signalText,
  signalTooltip,
  speedText,
  updatedText,
} from './device-format';
import { BulbIcon, CrossIcon, PencilIcon, SignalBars, SyncIcon, TickIcon } from './icons';

/** What a row asks of the table; the table keeps these stable so unchanged rows are not redrawn. */
export interface RowActions {
  collect: (id: string, value: boolean) => void;
  startEdit: (id: string) => void;
  draftChange: (text: string) => void;
  saveName: (id: string) => Promise<void>;
  cancelEdit: () => void;
  flash: (id: string) => Promise<void>;
  sync: (id: string) => Promise<void>;
  remove: (id: string) => Promise<void>;
}

export interface DeviceRowViewProps {
  row: DeviceRow;
  actions: RowActions;
  /** The editor is open on this row; `nameDraft` is its text. */
  editing: boolean;
  nameDraft: string;
  renameBusy: boolean;
  flashBusy: boolean;
  flashing: boolean;
  syncBusy: boolean;
  /** Some rename, flash or time sync runs. */
  busy: boolean;
  demo: boolean;
  canCollect: boolean;
  canRemove: boolean;
}

const ICON_BUTTON =
  'inline-flex items-center justify-center rounded-md p-1.5 text-slate-600 hover:bg-slate-100 hover:text-brand focus-visible:ring-2 focus-visible:ring-brand focus-visible:outline-none disabled:cursor-not-allowed disabled:hover:bg-transparent disabled:hover:text-slate-600';

// A tick rebuilds every row object; a row whose shown fields are the same is not drawn again.
const SHOWN_FIELDS = [
  'id',
  'name',
  'live',
  'initReady',
  'collect',
  'rssi',
  'incremental',
  'todayCount',
  'speed',
  'updatedAt',
] as const;

function sameRowView(a: DeviceRowViewProps, b: DeviceRowViewProps): boolean {
  for (const key of Object.keys(a) as (keyof DeviceRowViewProps)[]) {
    if (key === 'row') continue;
    if (a[key] !== b[key]) return false;
  }
  return a.row === b.row || SHOWN_FIELDS.every((f) => Object.is(a.row[f], b.row[f]));
}

export const DeviceRowView = memo(function DeviceRowView({
  row,
  actions,
  editing,
  nameDraft,
  renameBusy,
  flashBusy,
  flashing,
  syncBusy,
  busy,
  demo,
  canCollect,
  canRemove,
}: DeviceRowViewProps) {
  const { t } = useI18n();
  const { id, name } = row;
  const offline = !row.live;
  const actionDisabled = offline || demo || busy || !row.initReady;

  // The cells are drawn by parts that keep to themselves: a tick, which changes the counts and the
  // time of every row, redraws only those four cells.
  return (
    <tr
      data-device-id={id}
      title={offline ? t('devices.offlineHint') : undefined}
      className={`border-b border-slate-100 ${offline ? 'bg-slate-50 text-slate-400' : 'text-slate-800 hover:bg-slate-50/70'}`}
    >
      <CollectCell
        id={id}
        name={name}
        on={row.collect !== false}
        disabled={offline || demo || !canCollect}
        actions={actions}
      />
      <NameCell
        id={id}
        name={name}
        editing={editing}
        nameDraft={nameDraft}
        renameBusy={renameBusy}
        actionDisabled={actionDisabled}
        offline={offline}
        initReady={row.initReady}
        actions={actions}
      />
      <SignalCell rssi={row.rssi} offline={offline} />
      <td className="px-2 py-2 text-right tabular-nums">{countText(row.incremental)}</td>
      <td className="px-2 py-2 text-right tabular-nums">{countText(row.todayCount)}</td>
      <td className="px-2 py-2 text-right whitespace-nowrap tabular-nums">{speedText(t, row.speed)}</td>
      <td className="px-2 py-2 whitespace-nowrap tabular-nums text-slate-600">{updatedText(row.updatedAt)}</td>
      <td className="px-2 py-2 text-center">
        <StatusBadge offline={offline} ready={row.initReady} />
      </td>
      <ActionCells
        id={id}
        name={name}
        offline={offline}
        initReady={row.initReady}
        actionDisabled={actionDisabled}
        flashBusy={flashBusy}
        flashing={flashing}
        syncBusy={syncBusy}
        removeDisabled={demo || !canRemove || busy}
        actions={actions}
      />
    </tr>
  );
}, sameRowView);

const DIM = 'disabled:opacity-50';

const CollectCell = memo(function CollectCell({
  id,
  name,
  on,
  disabled,
  actions,
}: {
  id: string;
  name: string;
  on: boolean;
  disabled: boolean;
  actions: RowActions;
}) {
  const { t } = useI18n();
  return (
    <td className="px-2 py-2 text-center">
      <button
        type="button"
        role="checkbox"
        aria-checked={on}
        aria-label={t('devices.collectAriaTpl', { name })}
        title={on ? t('devices.collectOnHint') : t('devices.collectOffHint')}
        disabled={disabled}
        onClick={() => actions.collect(id, !on)}
        className={`inline-flex size-[18px] items-center justify-center rounded-[4px] border focus-visible:ring-2 focus-visible:ring-brand focus-visible:ring-offset-1 focus-visible:outline-none disabled:cursor-not-allowed disabled:opacity-50 ${
          on ? 'border-brand bg-brand' : 'border-slate-300 bg-white'
        }`}
      >
        {on ? <TickIcon /> : null}
      </button>
    </td>
  );
});

const NameCell = memo(function NameCell({
  id,
  name,
  editing,
  nameDraft,
  renameBusy,
  actionDisabled,
  offline,
  initReady,
  actions,
}: {
  id: string;
  name: string;
  editing: boolean;
  nameDraft: string;
  renameBusy: boolean;
  actionDisabled: boolean;
  offline: boolean;
  initReady: boolean;
  actions: RowActions;
}) {
  const { t } = useI18n();
  const pencilTitle = offline
    ? t('devices.offlineHint')
    : initReady
      ? t('devices.renameTitleIdle')
      : t('devices.initBlockedHint');

  // Closing the editor (Escape, Cancel, a saved name) hands the focus back to the pencil that opened
  // it, unless the user has moved on to another control.
  const pencil = useRef<HTMLButtonElement>(null);
  const wasEditing = useRef(editing);
  useEffect(() => {
    const closed = wasEditing.current && !editing;
    wasEditing.current = editing;
    const active = document.activeElement;
    if (closed && (active === null || active === document.body)) pencil.current?.focus({ preventScroll: true });
  }, [editing]);

  const onEditorKey = (event: KeyboardEvent<HTMLInputElement>) => {
    // Enter that ends an input-method composition picks characters; it does not save.
    if (event.nativeEvent.isComposing) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      void actions.saveName(id);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      actions.cancelEdit();
    }
  };

  return (
    <td className="px-2 py-2">
      {editing ? (
        // As wide as the cell and no wider: the hint goes below the buttons when they leave no room.
        <div className="flex w-full min-w-0 flex-col gap-1">
          <input
            type="text"
            autoFocus
            value={nameDraft}
            disabled={renameBusy}
            aria-label={t('devices.editNameDeviceTpl', { id })}
            onChange={(e) => actions.draftChange(e.target.value)}
            onKeyDown={onEditorKey}
            spellCheck={false}
            autoComplete="off"
            className="w-full rounded-md border border-slate-300 px-2 py-1 text-[13px] text-slate-900 focus:border-brand focus:ring-2 focus:ring-brand/30 focus:outline-none disabled:bg-slate-100"
          />
          <div className="flex flex-wrap items-center gap-x-1 gap-y-0.5">
            <button
              type="button"
              disabled={renameBusy}
              onClick={() => void actions.saveName(id)}
              className={`rounded-md px-2 py-0.5 text-[12px] font-medium ${PRIMARY_BUTTON} focus-visible:ring-offset-1 disabled:cursor-not-allowed disabled:opacity-60`}
            >
              {renameBusy ? t('devices.renameSaving') : t('devices.renameSave')}
            </button>
            <button
              type="button"
              disabled={renameBusy}
              onClick={actions.cancelEdit}
              className={`rounded-md px-2 py-0.5 text-[12px] ${SECONDARY_BUTTON} disabled:cursor-not-allowed disabled:opacity-60`}
            >
              {t('devices.cancel')}
            </button>
            <span className="ml-auto text-[11px] whitespace-nowrap text-slate-400">
              {t('devices.maxCharsTpl', { max: MAX_NAME_CHARS })}
            </span>
          </div>
        </div>
      ) : (
        <div className="flex min-w-0 items-center gap-1">
          <span className="truncate font-medium" title={name}>
            {name}
          </span>
          <button
            ref={pencil}
            type="button"
            aria-label={t('devices.modifyNameAriaTpl', { name })}
            title={pencilTitle}
            disabled={actionDisabled}
            onClick={() => actions.startEdit(id)}
            className={`${ICON_BUTTON} ${DIM} p-1`}
          >
            <PencilIcon />
          </button>
        </div>
      )}
      <div className="mt-0.5 truncate font-mono text-[11px] text-slate-400">
        {t('devices.row.idPrefix')}: {id}
      </div>
    </td>
  );
});

const SignalCell = memo(function SignalCell({ rssi, offline }: { rssi: number | null; offline: boolean }) {
  const { t } = useI18n();
  return (
    <td className="px-2 py-2">
      <div
        className={`flex items-center gap-1.5 whitespace-nowrap ${offline ? 'opacity-45' : ''}`}
        title={signalTooltip(t, rssi)}
      >
        <SignalBars tier={rssiTier(rssi)} />
        <span className="font-mono text-[11px] text-slate-600">{signalText(rssi)}</span>
      </div>
    </td>
  );
});

const ActionCells = memo(function ActionCells({
  id,
  name,
  offline,
  initReady,
  actionDisabled,
  flashBusy,
  flashing,
  syncBusy,
  removeDisabled,
  actions,
}: {
  id: string;
  name: string;
  offline: boolean;
  initReady: boolean;
  actionDisabled: boolean;
  flashBusy: boolean;
  flashing: boolean;
  syncBusy: boolean;
  removeDisabled: boolean;
  actions: RowActions;
}) {
  const { t } = useI18n();
  let flashTitle: string;
  let flashAria: string;
  if (offline) {
    flashTitle = flashAria = t('devices.offlineHint');
  } else if (!initReady) {
    flashTitle = t('devices.initBlockedHint');
    flashAria = t('devices.flashAria.ariaSyncingNameTpl', { name });
  } else if (flashing) {
    flashTitle = t('devices.flash.running');
    flashAria = t('devices.flashAria.ariaFlashingNameTpl', { name });
  } else if (flashBusy) {
    flashTitle = t('devices.flash.connectingShort');
    flashAria = t('devices.flashAria.ariaConnectingNameTpl', { name });
  } else {
    flashTitle = t('devices.flash.idle');
    flashAria = t('devices.flashAria.ariaIdleNameTpl', { name });
  }
  const syncTitle = offline
    ? t('devices.offlineHint')
    : initReady
      ? t('devices.syncTimeTitleLong')
      : t('devices.initBlockedHint');

  return (
    <>
      <td className="px-2 py-2 text-center">
        <button
          type="button"
          aria-label={flashAria}
          title={flashTitle}
          aria-busy={flashBusy || undefined}
          disabled={actionDisabled}
          onClick={() => void actions.flash(id)}
          className={`${ICON_BUTTON} ${flashBusy ? '' : DIM}`}
        >
          <BulbIcon className={flashing ? 'animate-flash-led' : undefined} />
        </button>
      </td>
      <td className="px-2 py-2 text-center">
        <button
          type="button"
          aria-label={t('devices.syncTimeAriaTpl', { name })}
          title={syncTitle}
          disabled={actionDisabled}
          onClick={() => void actions.sync(id)}
          className={`inline-flex items-center gap-1 rounded-md border-slate-200 px-2 py-1 text-[12px] whitespace-nowrap text-slate-700 ${OUTLINE_BUTTON} disabled:cursor-not-allowed disabled:hover:border-slate-200 disabled:hover:text-slate-700 ${DIM}`}
        >
          <SyncIcon spinning={syncBusy} />
          {syncBusy ? t('devices.syncTimeBusy') : t('devices.syncTimeButton')}
        </button>
      </td>
      <td className="px-2 py-2 text-center">
        <button
          type="button"
          aria-label={t('devices.removeAriaTpl', { name })}
          title={t('devices.removeTitle')}
          disabled={removeDisabled}
          onClick={() => void actions.remove(id)}
          className={`${ICON_BUTTON} hover:text-red-500 disabled:hover:text-slate-600 ${DIM}`}
        >
          <CrossIcon />
        </button>
      </td>
    </>
  );
});

const StatusBadge = memo(function StatusBadge({ offline, ready }: { offline: boolean; ready: boolean }) {
  const { t } = useI18n();
  const [text, colours] = offline
    ? [t('devices.syncBadgeOffline'), 'bg-slate-100 text-slate-500 ring-slate-200']
    : ready
      ? [t('devices.syncBadgeReady'), 'bg-emerald-50 text-emerald-700 ring-emerald-200']
      : [t('devices.syncBadgePending'), 'bg-amber-50 text-amber-700 ring-amber-200'];
  return (
    <span
      className={`inline-block rounded-full px-2 py-0.5 text-[11px] font-medium whitespace-nowrap ring-1 ${colours}`}
    >
      {text}
    </span>
  );
});
