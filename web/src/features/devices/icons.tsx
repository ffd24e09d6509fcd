import type { RssiTier } from './device-format';

const GREY = '#cbd5e1';

const BAR_FILLS: Record<RssiTier, [string, string, string]> = {
  poor: ['#f87171', GREY, GREY],
  weak: ['#fbbf24', '#fbbf24', GREY],
  strong: ['#4ade80', '#4ade80', '#22c55e'],
};

export function SignalBars({ tier }: { tier: RssiTier }) {
  const [a, b, c] = BAR_FILLS[tier];
  return (
    <svg aria-hidden="true" viewBox="0 0 20 14" width="21" height="15" data-tier={tier} className="shrink-0">
      <rect x="1" y="9" width="4" height="4" rx="1" fill={a} />
      <rect x="8" y="6" width="4" height="7" rx="1" fill={b} />
      <rect x="15" y="2" width="4" height="11" rx="1" fill={c} />
    </svg>
  );
}

export function BulbIcon({ className = '' }: { className?: string }) {
  return (
    <svg aria-hidden="true" viewBox="0 0 24 24" width="17" height="17" fill="none" className={className}>
      <path
        d="M9 18h6M10 21h4M12 3a6 6 0 0 0-3.6 10.8c.6.5 1 1.2 1.1 2V16h5v-.2c.1-.8.5-1.5 1.1-2A6 6 0 0 0 12 3Z"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

export function SyncIcon({ spinning = false }: { spinning?: boolean }) {
  return (
    <svg
      aria-hidden="true"
      viewBox="0 0 24 24"
      width="14"
      height="14"
      fill="none"
      className={spinning ? 'animate-spin' : undefined}
    >
      <path
        d="M20 11a8 8 0 0 0-14.3-4.9L4 8m0-4v4h4M4 13a8 8 0 0 0 14.3 4.9L20 16m0 4v-4h-4"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

export function CrossIcon() {
  return (
    <svg aria-hidden="true" viewBox="0 0 20 20" width="14" height="14" fill="none">
      <path d="M5 5l10 10M15 5 5 15" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
    </svg>
  );
}

export function PencilIcon() {
  return (
    <svg aria-hidden="true" viewBox="0 0 20 20" width="13" height="13" fill="none">
      <path
        d="M12.5 4.5l3 3M4 16l1-4 8.5-8.5a1.4 1.4 0 0 1 2 0l1 1a1.4 1.4 0 0 1 0 2L8 15l-4 1Z"
        stroke="currentColor"
        strokeWidth="1.6"
        strokeLinejoin="round"
      />
    </svg>
  );
}

export function TickIcon() {
  return (
    <svg aria-hidden="true" viewBox="0 0 16 16" width="12" height="12" fill="none">
      <path d="M3.5 8.5l3 3 6-7" stroke="white" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
