// Placeholder until the Buy tab lands.
export interface BuyTabProps {
  /** The Buy tab is the selected one. */
  active: boolean;
}

export function BuyTab(_props: BuyTabProps) {
  return <div data-testid="buy-placeholder" className="h-full" />;
}
