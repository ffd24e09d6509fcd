import { bleCheckAdapter, bleStartScan, bleStopScan } from '../../native/commands';

/** Start: the adapter check, then the scan (only when the check passed). Stop: the stop command. */
export async function setBleScanning(start: boolean): Promise<void> {
  if (start) {
    await bleCheckAdapter();
    await bleStartScan();
  } else {
    await bleStopScan();
  }
}

/**
 * A failed start that names neither scan command is the adapter check's own text (no Bluetooth);
 * anything else, and every failed stop, means the scan needs the application window.
 */
export function scanFailureKey(
  starting: boolean,
  error: string,
): 'collect.alertBleCheckFail' | 'collect.alertBleNeedsShell' {
  if (starting && error !== '' && !error.includes('ble_start_scan') && !error.includes('ble_stop_scan')) {
    return 'collect.alertBleCheckFail';
  }
  return 'collect.alertBleNeedsShell';
}
