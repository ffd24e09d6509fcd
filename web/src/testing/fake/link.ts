// The device link's commands: the adapter check, the scan that collects advertisements, and the
// commands to one ready counter.
import type { ConnectionMetricsReport, DeviceSnapshot } from '../../native/records';
import type { ArgSpecs, Handlers } from './args';
import { localText, type Emit } from './support';
import { FAKE_TEXTS } from './texts';

export interface LinkState {
  adapterPresent: boolean;
  scanning: boolean;
  /** A scan start chose an adapter (the device commands need one). */
  adapterChosen: boolean;
  devices: Map<string, DeviceSnapshot>;
  connectedIds: Set<string>;
  metrics: ConnectionMetricsReport;
  profiles: Map<string, string>;
  emit: Emit;
  advertise(snapshot: Partial<DeviceSnapshot> & { id: string }): DeviceSnapshot;
}

export const LINK_ARGS = {
  ble_check_adapter: {},
  ble_start_scan: {},
  ble_stop_scan: {},
  ble_is_device_connected: { deviceId: 'Text' },
  ble_flash_device_led: { deviceId: 'Text' },
  ble_set_device_name: { deviceId: 'Text', name: 'Text' },
  ble_sync_device_time: { deviceId: 'Text' },
  ble_get_connection_metrics: {},
} satisfies Partial<ArgSpecs>;

export function linkHandlers(s: LinkState): Handlers<keyof typeof LINK_ARGS> {
  const debugLine = (trace: string, detail: string | null) => {
    const now = localText(new Date());
    s.emit('ble-debug-log', { iso: now, trace, id: '—', localName: null, rssi: null, detail });
  };
  const readyDevice = (rawId: string) => {
    const id = rawId.trim();
    if (!id) throw FAKE_TEXTS.emptyDeviceId;
    const device = s.devices.get(id);
    if (!device) throw FAKE_TEXTS.notInRegistry;
    if (!device.initReady) throw FAKE_TEXTS.initPending;
    if (!s.adapterChosen) throw FAKE_TEXTS.noAdapterYet;
    return id;
  };
  return {
    ble_check_adapter: () => {
      if (!s.adapterPresent) throw FAKE_TEXTS.noAdapter;
      return null;
    },
    ble_start_scan: () => {
      if (s.scanning) {
        debugLine('scan_info', '扫描已在进行中。');
      } else {
        s.scanning = true;
        s.adapterChosen = s.adapterPresent;
        debugLine('scan_start', null);
      }
      return null;
    },
    ble_stop_scan: () => {
      if (s.scanning) debugLine('scan_stop_req', '停止扫描标记已发送。');
      s.scanning = false;
      return null;
    },
    ble_is_device_connected: ({ deviceId }) => {
      const id = deviceId.trim();
      if (!id) throw FAKE_TEXTS.emptyDeviceId;
      if (!s.adapterChosen) throw FAKE_TEXTS.noAdapterYet;
      return s.connectedIds.has(id);
    },
    ble_flash_device_led: ({ deviceId }) => {
      const id = readyDevice(deviceId);
      s.connectedIds.add(id);
      s.emit('flash-led-started', { deviceId: id });
      return '闪灯完成：flashledOK';
    },
    ble_set_device_name: ({ deviceId, name: rawName }) => {
      const id = readyDevice(deviceId);
      const name = rawName.trim();
      if (!name) throw '设备名称不能为空';
      if (name.includes('/')) throw '设备名称不能包含 /';
      if ([...name].length > 12) throw '设备名称最多 12 个字符';
      s.profiles.set(id, name);
      s.connectedIds.add(id);
      s.emit('device-name-updated', { deviceId: id, name });
      const known = s.devices.get(id);
      if (known) s.advertise({ ...known, name, incremental: 0 });
      return null;
    },
    ble_sync_device_time: ({ deviceId }) => {
      s.connectedIds.add(readyDevice(deviceId));
      return FAKE_TEXTS.syncOk;
    },
    ble_get_connection_metrics: () => s.metrics,
  };
}
