// The save dialogs' commands: the chart image and the CSV export of either store.
import type { ExportDevicesArgs } from '../../native/records';
import type { ArgSpecs, Handlers } from './args';
import type { StoredSample } from './support';
import { FAKE_TEXTS } from './texts';

export interface ExportState {
  samples: StoredSample[];
  demoSamples: StoredSample[];
  /** The path a save dialog answers with, or null for a cancelled dialog. */
  saveDialogAnswer: string | null;
  savedFiles: { title: string; path: string; args: unknown }[];
}

export const EXPORT_ARGS = {
  save_chart_png_save_as: { args: 'Value' },
  export_devices_save_as: { args: 'Value' },
  demo_export_devices_save_as: { args: 'Value' },
} satisfies Partial<ArgSpecs>;

export function exportHandlers(s: ExportState): Handlers<keyof typeof EXPORT_ARGS> {
  return {
    save_chart_png_save_as: ({ args }) => saveChartPng(s, args),
    export_devices_save_as: ({ args }) =>
      exportSamples(s, 'export_devices_save_as', args, s.samples, '导出采集数据（明细）', FAKE_TEXTS.exportEmpty),
    demo_export_devices_save_as: ({ args }) =>
      exportSamples(
        s,
        'demo_export_devices_save_as',
        args,
        s.demoSamples,
        '导出演示库采集数据（明细）',
        FAKE_TEXTS.demoExportEmpty,
      ),
  };
}

// The records arrive as the page sent them, unchecked: they are read here by the owner's rules.
function saveChartPng(s: ExportState, raw: unknown): string | null {
  const args = raw as { pngBase64?: unknown; defaultFileName?: unknown };
  const invalid = (why: string) => `invalid args \`args\` for command \`save_chart_png_save_as\`: ${why}`;
  if (typeof args?.pngBase64 !== 'string') throw invalid('missing field `pngBase64`');
  if (typeof args.defaultFileName !== 'string') throw invalid('missing field `defaultFileName`');
  const b64 = args.pngBase64.trim();
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(b64)) {
    throw '无效的 PNG Base64：Invalid padding';
  }
  if (s.saveDialogAnswer === null) return null;
  const path = `${s.saveDialogAnswer}/${args.defaultFileName}`;
  s.savedFiles.push({ title: '保存图表图片', path, args });
  return path;
}

function exportSamples(
  s: ExportState,
  cmd: 'export_devices_save_as' | 'demo_export_devices_save_as',
  raw: unknown,
  samples: StoredSample[],
  title: string,
  emptyText: string,
): string | null {
  const invalid = (why: string) => `invalid args \`args\` for command \`${cmd}\`: ${why}`;
  const args = raw as Partial<ExportDevicesArgs> | null;
  const filter = args?.filter as { kind?: unknown; date?: unknown; from?: unknown; to?: unknown } | undefined;
  if (!filter || typeof filter !== 'object') throw invalid('missing field `filter`');
  let from = '';
  let to = '\uffff';
  if (filter.kind === 'single' && typeof filter.date === 'string') {
    from = `${filter.date} 00:00:00`;
    to = `${filter.date} 23:59:59`;
  } else if (filter.kind === 'range' && typeof filter.from === 'string' && typeof filter.to === 'string') {
    from = `${filter.from} 00:00:00`;
    to = `${filter.to} 23:59:59`;
  } else if (filter.kind !== 'all') {
    throw invalid(`unknown variant \`${String(filter.kind)}\`, expected one of \`all\`, \`single\`, \`range\``);
  }
  const ids = args?.deviceIds && args.deviceIds.length > 0 ? new Set(args.deviceIds) : null;
  const matching = samples.filter((r) => r.recordedAt >= from && r.recordedAt <= to && (!ids || ids.has(r.deviceId)));
  if (matching.length === 0) throw emptyText;
  if (s.saveDialogAnswer === null) return null;
  const name = cmd === 'export_devices_save_as' ? 'ble-tallymere-export.csv' : 'ble-tallymere-demo-export.csv';
  const path = `${s.saveDialogAnswer}/${name}`;
  s.savedFiles.push({ title, path, args });
  return path;
}
