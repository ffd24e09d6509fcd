// The page's button looks as class lists. Each names colours, hover and keyboard focus only; the
// caller adds size, shape, weight and disabled look, which differ from place to place.

const FOCUS_RING = 'focus-visible:ring-2 focus-visible:ring-brand focus-visible:outline-none';

/** Filled with the brand colour: the action a dialog, panel or banner offers. */
export const PRIMARY_BUTTON = `bg-brand text-white hover:bg-brand-hover ${FOCUS_RING}`;

/** White with a grey border, greyed on hover: cancel, close. */
export const SECONDARY_BUTTON = `border border-slate-300 bg-white text-slate-700 hover:bg-slate-50 ${FOCUS_RING}`;

/** White with a light border (the caller's shade) that, with the text, turns brand on hover: tools. */
export const OUTLINE_BUTTON = `border bg-white hover:border-brand hover:text-brand ${FOCUS_RING}`;

/** The pair at the foot of a dialog. */
export const DIALOG_PRIMARY_BUTTON = `rounded-md px-4 py-1.5 text-sm font-medium ${PRIMARY_BUTTON} focus-visible:ring-offset-2`;
export const DIALOG_SECONDARY_BUTTON = `rounded-md px-4 py-1.5 text-sm ${SECONDARY_BUTTON}`;
