// The sample store's commands over the live and the demo store: appending, the device rows, the
// hidden list, the sample devices, the demo data set, clearing and the factory reset.
import type { DemoDeviceTableRow, DeviceSampleRow, DeviceTableRow, SampleDevice } from '../../native/records';
import type { ArgSpecs, Handlers } from './args';
import { describeValue, localText, pad2, type RowIds, type StoredSample } from './support';

export interface SampleState {
  samples: StoredSample[];
  profiles: Map<string, string>;
  hidden: Set<string>;
  demoSamples: StoredSample[];
  demoProfiles: Map<string, string>;
}

const DEMO_DEVICE_COUNT = 10;

export const SAMPLE_ARGS = {
  append_device_samples: { samples: 'Value' },
  get_device_table_rows: {},
  list_hidden_device_ids: {},
  hide_device_from_list: { deviceId: 'Text' },
  unhide_device_from_list: { deviceId: 'Text' },
  demo_ensure_dataset: {},
  demo_get_device_table_rows: {},
  list_sample_devices: {},
  demo_list_sample_devices: {},
  clear_all_devices: {},
  demo_clear_all_devices: {},
  factory_reset_application: {},
} satisfies Partial<ArgSpecs>;

export function sampleHandlers(s: SampleState, rowIds: RowIds): Handlers<keyof typeof SAMPLE_ARGS> {
  const listedId = (raw: string) => {
    const id = raw.trim();
    if (!id) throw 'device id is empty';
    return id;
  };
  return {
    append_device_samples: ({ samples }) => appendSamples(s, rowIds, samples),
    get_device_table_rows: () => tableRows(s.samples, s.profiles, s.hidden),
    list_hidden_device_ids: () => [...s.hidden].sort(),
    hide_device_from_list: ({ deviceId }) => {
      s.hidden.add(listedId(deviceId));
      return null;
    },
    unhide_device_from_list: ({ deviceId }) => {
      s.hidden.delete(listedId(deviceId));
      return null;
    },
    demo_ensure_dataset: () => ensureDemo(s, rowIds),
    demo_get_device_table_rows: () =>
      tableRows(s.demoSamples, s.demoProfiles, new Set()).map((r): DemoDeviceTableRow => ({
        ...r,
        rssi: demoRssi(r.id),
      })),
    list_sample_devices: () => sampleDevices(s.samples, s.profiles),
    demo_list_sample_devices: () => sampleDevices(s.demoSamples, s.demoProfiles),
    clear_all_devices: () => {
      const n = s.samples.length;
      s.samples = [];
      s.hidden.clear();
      return n;
    },
    demo_clear_all_devices: () => {
      const n = s.demoSamples.length;
      s.demoSamples = [];
      return n;
    },
    factory_reset_application: () => {
      s.samples = [];
      s.profiles.clear();
      s.hidden.clear();
      s.demoSamples = [];
      s.demoProfiles.clear();
      return null;
    },
  };
}

// The rows arrive as the page sent them, unchecked: they are read here by the store's rules.
function appendSamples(s: SampleState, rowIds: RowIds, samples: unknown): null {
  const invalid = (why: string) => `invalid args \`samples\` for command \`append_device_samples\`: ${why}`;
  if (!Array.isArray(samples)) throw invalid(`invalid type: ${describeValue(samples)}, expected a sequence`);
  const fields: [keyof DeviceSampleRow, string, (v: unknown) => boolean][] = [
    ['deviceId', 'a string', (v) => typeof v === 'string'],
    ['incremental', 'i64', (v) => Number.isInteger(v)],
    ['todayCount', 'i64', (v) => Number.isInteger(v)],
    ['synced', 'a boolean', (v) => typeof v === 'boolean'],
    ['speed', 'f64', (v) => typeof v === 'number'],
    ['recordedAt', 'a string', (v) => typeof v === 'string'],
  ];
  const rows: DeviceSampleRow[] = [];
  for (const row of samples as unknown[]) {
    for (const [key, expected, ok] of fields) {
      if (row === null || typeof row !== 'object' || !(key in row)) throw invalid(`missing field \`${key}\``);
      const value = (row as Record<string, unknown>)[key];
      if (!ok(value)) throw invalid(`invalid type: ${describeValue(value)}, expected ${expected}`);
    }
    rows.push(row as DeviceSampleRow);
  }
  for (const r of rows) {
    s.samples.push({
      deviceId: r.deviceId,
      incremental: Math.max(0, r.incremental),
      todayCount: Math.max(0, r.todayCount),
      synced: r.synced,
      speed: Number.isFinite(r.speed) && r.speed > 0 ? r.speed : 0,
      recordedAt: r.recordedAt,
      seq: rowIds.take(),
    });
  }
  return null;
}

function tableRows(samples: StoredSample[], names: Map<string, string>, hidden: Set<string>): DeviceTableRow[] {
  const newest = new Map<string, StoredSample>();
  for (const s of samples) {
    const prev = newest.get(s.deviceId);
    if (!prev || s.seq > prev.seq) newest.set(s.deviceId, s);
  }
  return [...newest.values()]
    .filter((s) => !hidden.has(s.deviceId))
    .sort((x, y) => (x.deviceId < y.deviceId ? -1 : x.deviceId > y.deviceId ? 1 : 0))
    .map((s) => ({
      id: s.deviceId,
      name: names.get(s.deviceId) ?? s.deviceId,
      incremental: s.incremental,
      todayCount: s.todayCount,
      updatedAt: s.recordedAt,
      synced: s.synced,
      speed: Number.isFinite(s.speed) ? s.speed : null,
    }));
}

function sampleDevices(samples: StoredSample[], names: Map<string, string>): SampleDevice[] {
  const ids = [...new Set(samples.map((s) => s.deviceId))];
  return ids
    .map((deviceId) => ({ deviceId, name: names.get(deviceId) ?? deviceId }))
    .sort((a, b) => (a.name !== b.name ? (a.name < b.name ? -1 : 1) : a.deviceId < b.deviceId ? -1 : 1));
}

function ensureDemo(s: SampleState, rowIds: RowIds) {
  if (s.demoSamples.length > 0) return { created: false, rows: s.demoSamples.length, devices: DEMO_DEVICE_COUNT };
  const today = new Date();
  for (let d = 0; d < DEMO_DEVICE_COUNT; d++) {
    const id = `demo:00:00:00:00:${pad2(d)}`;
    s.demoProfiles.set(id, `Demo ${d + 1}`);
    let count = 0;
    for (let back = 2; back >= 0; back--) {
      for (let h = 0; h < 24; h += 6) {
        const at = new Date(today.getFullYear(), today.getMonth(), today.getDate() - back, h, 0, 0);
        const inc = 10 + ((d * 7 + h) % 13);
        count += inc;
        s.demoSamples.push({
          deviceId: id,
          incremental: inc,
          todayCount: count,
          synced: false,
          speed: inc / 60,
          recordedAt: localText(at),
          seq: rowIds.take(),
        });
      }
    }
  }
  return { created: true, rows: s.demoSamples.length, devices: DEMO_DEVICE_COUNT };
}

function demoRssi(id: string): number {
  let h = 0;
  for (const ch of id) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  return -85 + (h % 41);
}
