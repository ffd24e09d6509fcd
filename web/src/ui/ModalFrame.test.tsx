import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { ModalFrame, type ModalFrameProps } from './ModalFrame';

type Props = Partial<Omit<ModalFrameProps, 'children'>>;

/** A page with an opener button and a field behind the frame, which holds three controls. */
function Page({ frame = {}, second }: { frame?: Props; second?: Props }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      <input aria-label="behind" />
      {open ? (
        <ModalFrame
          layer="settingsDialog"
          labelledBy="frame-title"
          onEscape={() => setOpen(false)}
          backdropTestId="backdrop"
          backdropClassName=""
          boxClassName=""
          {...frame}
        >
          <h2 id="frame-title">Frame</h2>
          <button type="button">first</button>
          <button type="button" disabled>
            disabled
          </button>
          <input aria-label="middle" />
          <button type="button" tabIndex={-1}>
            not a stop
          </button>
          <button type="button" onClick={() => setOpen(false)}>
            last
          </button>
          {second ? (
            <ModalFrame layer="appDialog" backdropClassName="" boxClassName="" {...second}>
              <button type="button">inner</button>
            </ModalFrame>
          ) : null}
        </ModalFrame>
      ) : null}
    </>
  );
}

async function openFrame(props: Parameters<typeof Page>[0] = {}) {
  const user = userEvent.setup();
  // As the page renders: effects mount, unmount and mount again in development builds.
  render(
    <StrictMode>
      <Page {...props} />
    </StrictMode>,
  );
  await user.click(screen.getByRole('button', { name: 'open' }));
  await act(async () => {});
  return user;
}

const focused = () =>
  (document.activeElement as HTMLElement).getAttribute('aria-label') ?? document.activeElement!.textContent;

describe('the modal frame', () => {
  it('is a named modal dialog on a backdrop of its layer, attached to the body, holding the focus', async () => {
    await openFrame();
    const dialog = screen.getByRole('dialog', { name: 'Frame' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.parentElement).toBe(screen.getByTestId('backdrop'));
    expect(dialog.parentElement!.parentElement).toBe(document.body);
    expect(screen.getByTestId('backdrop').style.zIndex).toBe('1200');
    expect(document.activeElement).toBe(dialog);
  });

  it('keeps Tab and Shift+Tab inside the box, wrapping at both ends', async () => {
    const user = await openFrame();
    const forward: (string | null)[] = [];
    for (let i = 0; i < 4; i++) {
      await user.tab();
      forward.push(focused());
    }
    expect(forward).toEqual(['first', 'middle', 'last', 'first']);
    const backward: (string | null)[] = [];
    for (let i = 0; i < 4; i++) {
      await user.tab({ shift: true });
      backward.push(focused());
    }
    expect(backward).toEqual(['last', 'middle', 'first', 'last']);

    // Shift+Tab as WebKitGTK reports it (GTK's ISO_Left_Tab): no key name, Tab's key code.
    fireEvent.keyDown(document.activeElement!, { key: 'Unidentified', keyCode: 9, shiftKey: true });
    expect(focused()).toBe('middle');

    // From outside the box (a press on the backdrop drops the focus) Tab comes back in.
    screen.getByRole('textbox', { name: 'behind' }).focus();
    await user.tab();
    expect(focused()).toBe('first');
  });

  it('lets only the topmost frame hold Tab and Escape', async () => {
    const onInnerEscape = vi.fn();
    const user = await openFrame({ second: { onEscape: onInnerEscape } });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'inner' }).closest('[role=dialog]'));
    await user.tab();
    expect(focused()).toBe('inner');
    await user.tab();
    expect(focused()).toBe('inner');
    await user.keyboard('{Escape}');
    expect(onInnerEscape).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('dialog', { name: 'Frame' })).toBeTruthy();
  });

  it('gives the focus back to the opener when it closes, unless the user moved it elsewhere', async () => {
    const user = await openFrame();
    await user.tab();
    await user.keyboard('{Escape}');
    await act(async () => {});
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(focused()).toBe('open');

    await user.click(screen.getByRole('button', { name: 'open' }));
    await user.click(screen.getByRole('button', { name: 'last' }));
    await act(async () => {});
    expect(focused()).toBe('open');

    await user.click(screen.getByRole('button', { name: 'open' }));
    act(() => screen.getByRole('textbox', { name: 'behind' }).focus());
    await user.keyboard('{Escape}');
    await act(async () => {});
    expect(focused()).toBe('behind');
  });

  it.each([
    ['press and release on the backdrop', 'backdrop', 'backdrop', 'backdrop', 1],
    ['a drag from the box to the backdrop', 'box', 'backdrop', 'backdrop', 0],
    ['a drag from the backdrop into the box', 'backdrop', 'box', 'backdrop', 0],
    ['a click inside the box', 'box', 'box', 'box', 0],
  ] as const)('dismisses on %s: %#', async (_, down, up, click, calls) => {
    const onDismiss = vi.fn();
    await openFrame({ frame: { onDismiss } });
    const at = { backdrop: screen.getByTestId('backdrop'), box: screen.getByRole('button', { name: 'first' }) };
    fireEvent.mouseDown(at[down]);
    fireEvent.mouseUp(at[up]);
    fireEvent.click(at[click]);
    expect(onDismiss).toHaveBeenCalledTimes(calls);
  });

  it('answers Escape before the page when it is asked to, and stops the key there', async () => {
    const pageKeys = vi.fn();
    document.addEventListener('keydown', pageKeys, true);
    const onEscape = vi.fn();
    const user = await openFrame({ frame: { onEscape, escapeFirst: true } });
    await user.keyboard('{Escape}');
    document.removeEventListener('keydown', pageKeys, true);
    expect(onEscape).toHaveBeenCalledTimes(1);
    expect(pageKeys.mock.calls.filter(([e]) => (e as KeyboardEvent).key === 'Escape')).toEqual([]);
  });
});
