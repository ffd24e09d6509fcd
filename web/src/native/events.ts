import { listen, type Unlisten } from './bridge';
import type {
  BleDebugLogEntry,
  DeviceIdPayload,
  DeviceNamePayload,
  DeviceSnapshot,
  UpdateDownloadProgress,
} from './records';

/** Every event the native side emits, with its payload. */
export interface NativeEvents {
  'velmori-device': DeviceSnapshot;
  'device-name-updated': DeviceNamePayload;
  'device-init-ready': DeviceNamePayload;
  'flash-led-started': DeviceIdPayload;
  'ble-debug-log': BleDebugLogEntry;
  'update-download-progress': UpdateDownloadProgress;
}

export type NativeEventName = keyof NativeEvents;

export const NATIVE_EVENT_NAMES: readonly NativeEventName[] = [
  'velmori-device',
  'device-name-updated',
  'device-init-ready',
  'flash-led-started',
  'ble-debug-log',
  'update-download-progress',
];

/** Subscribes to one native event; rejects outside the application window. */
export function listenNative<E extends NativeEventName>(
  event: E,
  handler: (payload: NativeEvents[E]) => void,
): Promise<Unlisten> {
  return listen<NativeEvents[E]>(event, handler);
}

export type { Unlisten };
