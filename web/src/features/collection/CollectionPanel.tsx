// Placeholder; the collection panel comes with the sampling of this folder.
export interface CollectionPanelProps {
  intervalMin: number;
  onIntervalMinChange: (minutes: number) => void;
  onCollectionChange: (started: boolean) => void;
  collecting: boolean;
  demoPresentationMode?: boolean;
  demoHydrateBusy?: boolean;
}

export function CollectionPanel(_props: CollectionPanelProps) {
  return null;
}
