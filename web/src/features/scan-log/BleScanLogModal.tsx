// Placeholder until the BLE scan log window lands. The page shell hands this component to the
// devices table, which renders it while its footer button has it open.
export interface BleScanLogModalProps {
  open: boolean;
  onClose: () => void;
  scanActive: boolean;
}

export function BleScanLogModal({ open }: BleScanLogModalProps) {
  if (!open) return null;
  return null;
}
