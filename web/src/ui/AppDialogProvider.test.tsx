import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { I18nProvider, type Locale } from '../i18n';
import { AppDialogProvider, useAppDialog, type AppDialogValue } from './AppDialogProvider';
import { useEscapeKey } from './escape';

function setup(locale: Locale = 'en', child: React.ReactNode = null) {
  let api!: AppDialogValue;
  function Grab() {
    api = useAppDialog();
    return null;
  }
  render(
    <I18nProvider initialLocale={locale}>
      <AppDialogProvider>
        <Grab />
        {child}
      </AppDialogProvider>
    </I18nProvider>,
  );
  return () => api;
}

const dialogText = () => screen.getByRole('dialog').firstElementChild!.textContent;

describe('the dialog queue', () => {
  it('shows one dialog at a time, in the order asked, and settles each when answered', async () => {
    const user = userEvent.setup();
    const api = setup();
    const settled: string[] = [];
    await act(async () => {
      void api()
        .alert('first')
        .then(() => settled.push('first'));
      void api()
        .confirm('second')
        .then((v) => settled.push(`second:${v}`));
      void api()
        .alert('third')
        .then(() => settled.push('third'));
    });

    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(dialogText()).toBe('first');
    await user.click(screen.getByRole('button', { name: 'OK' }));
    expect(dialogText()).toBe('second');
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(dialogText()).toBe('third');
    await user.click(screen.getByRole('button', { name: 'OK' }));

    expect(screen.queryByRole('dialog')).toBeNull();
    expect(settled).toEqual(['first', 'second:false', 'third']);
  });

  it('keeps the identity of alert and confirm across renders', async () => {
    const api = setup();
    const first = api();
    await act(async () => void first.alert('x'));
    expect(api().alert).toBe(first.alert);
    expect(api().confirm).toBe(first.confirm);
  });

  it('Escape cancels a confirmation, dismisses an alert, and stops there', async () => {
    const user = userEvent.setup();
    const pageHandler = vi.fn();
    const seamHandler = vi.fn();
    function Settings() {
      useEscapeKey(seamHandler);
      useEffect(() => {
        document.addEventListener('keydown', pageHandler);
        return () => document.removeEventListener('keydown', pageHandler);
      }, []);
      return <button type="button">behind</button>;
    }
    const api = setup('en', <Settings />);
    let confirmed!: Promise<boolean>;
    let alerted!: Promise<void>;
    await act(async () => {
      confirmed = api().confirm('remove?');
      alerted = api().alert('done');
    });

    await user.keyboard('{Escape}');
    await expect(confirmed).resolves.toBe(false);
    expect(dialogText()).toBe('done');
    await user.keyboard('{Escape}');
    await expect(alerted).resolves.toBeUndefined();

    expect(screen.queryByRole('dialog')).toBeNull();
    expect(pageHandler).not.toHaveBeenCalled();
    expect(seamHandler).not.toHaveBeenCalled();
    // With no dialog shown the window's own Escape handling gets the key.
    await user.keyboard('{Escape}');
    expect(seamHandler).toHaveBeenCalledTimes(1);
  });

  it('focuses the primary button 50 ms after each dialog is shown, so Enter confirms', async () => {
    vi.useFakeTimers();
    const api = setup();
    let answer!: Promise<boolean>;
    let next!: Promise<boolean>;
    await act(async () => {
      answer = api().confirm('go?');
      next = api().confirm('and again?');
    });
    const ok = screen.getByRole('button', { name: 'OK' });
    act(() => vi.advanceTimersByTime(49));
    expect(document.activeElement).not.toBe(ok);
    act(() => vi.advanceTimersByTime(1));
    expect(document.activeElement).toBe(ok);

    fireEvent.click(document.activeElement!);
    await expect(answer).resolves.toBe(true);
    await act(async () => {});
    act(() => vi.advanceTimersByTime(50));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'OK' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await expect(next).resolves.toBe(false);
  });

  it('gives the focus back to where it was once the last queued dialog is answered', async () => {
    const user = userEvent.setup();
    const api = setup('en', <input aria-label="name" />);
    const field = screen.getByRole('textbox', { name: 'name' });
    field.focus();
    await act(async () => {
      void api().alert('one');
      void api().confirm('two');
    });
    await act(async () => new Promise((r) => setTimeout(r, 60)));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'OK' }));
    await user.keyboard('{Escape}');
    // The next dialog is shown: the focus stays with the dialogs.
    expect(document.activeElement).not.toBe(field);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(field);
  });

  it('keeps Tab and Shift+Tab on its own buttons', async () => {
    const user = userEvent.setup();
    const api = setup('en', <input aria-label="behind" />);
    await act(async () => void api().confirm('sure?'));
    await act(async () => new Promise((r) => setTimeout(r, 60)));
    const seen: (string | null)[] = [];
    for (const shift of [false, false, true, true, true]) {
      await user.tab({ shift });
      seen.push(document.activeElement!.textContent);
    }
    expect(seen).toEqual(['Cancel', 'OK', 'Cancel', 'OK', 'Cancel']);
  });

  it('answers nothing on a press outside the box, and keeps keys pressed inside the box to itself', async () => {
    const user = userEvent.setup();
    const pageKeys = vi.fn();
    window.addEventListener('keydown', pageKeys);
    const api = setup();
    const answer = vi.fn();
    await act(async () => void api().confirm('sure?').then(answer));

    await user.click(screen.getByTestId('app-dialog-layer'));
    screen.getByRole('button', { name: 'Cancel' }).focus();
    await user.keyboard('a');
    await act(async () => {});
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(answer).not.toHaveBeenCalled();
    expect(pageKeys).not.toHaveBeenCalled();
    window.removeEventListener('keydown', pageKeys);
  });

  it.each([
    ['en', undefined, ['Cancel', 'OK']],
    ['zh', undefined, ['取消', '确定']],
    ['en', { confirmText: 'Remove', cancelText: 'Keep' }, ['Keep', 'Remove']],
  ] as const)('labels a %s confirmation with %j', async (locale, options, labels) => {
    const api = setup(locale);
    await act(async () => void api().confirm('line one\n\nline three', options));
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(labels);
    expect(dialogText()).toBe('line one\n\nline three');
  });

  it('refuses to work outside its provider', () => {
    function Orphan() {
      useAppDialog();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Orphan />)).toThrow('useAppDialog must be used within AppDialogProvider');
  });
});
