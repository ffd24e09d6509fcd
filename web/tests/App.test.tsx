import { render, screen } from '@testing-library/react';
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import App from '../src/App';
import type { TallymereBridge } from '../src/bridge';

function bridgeWithVersion(appVersion: () => Promise<string>): TallymereBridge {
  return { invoke: vi.fn(), listen: vi.fn(), appVersion: vi.fn(appVersion) };
}

describe('App', () => {
  it('shows the product name in the sidebar', () => {
    render(<App />);
    const name = screen.getByRole('heading', { name: 'Velmori Counter Tallymere' });
    expect(name.closest('aside')).not.toBeNull();
    expect(name.getAttribute('title')).toBe('Velmori Counter Tallymere');
  });

  it('shows the version only once the shell has answered', async () => {
    let answer!: (v: string) => void;
    window.__tallymere = bridgeWithVersion(() => new Promise((resolve) => (answer = resolve)));

    render(<App />);
    const label = screen.getByTestId('app-version');
    expect(label.textContent).toBe('');

    await act(async () => answer('0.1.3'));
    expect(label.textContent).toBe('v0.1.3');
  });

  it.each([
    ['outside the application window', undefined],
    ['when the version query fails', bridgeWithVersion(() => Promise.reject('no version'))],
  ])('shows no version %s', async (_, bridge) => {
    window.__tallymere = bridge;
    render(<App />);
    await act(async () => {});
    expect(screen.getByTestId('app-version').textContent).toBe('');
  });
});
