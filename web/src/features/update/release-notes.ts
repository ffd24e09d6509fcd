import type { Locale } from '../../i18n';
import type { RemoteUpdateConfig } from '../../native/records';

type NotesFields = Pick<RemoteUpdateConfig, 'notes' | 'notesZh' | 'notesEn'>;

/**
 * The notes that fill `{notes}` of an offer, with two line breaks in front so that they stand as a
 * paragraph of their own; empty when there are none. The generic `notes` stands in for Chinese only.
 */
export function pickReleaseNotes(config: NotesFields, locale: Locale): string {
  const field = (v: string | null | undefined) => (typeof v === 'string' ? v.trim() : '');
  const zh = field(config.notesZh) || field(config.notes);
  const en = field(config.notesEn);
  const text = locale === 'zh' ? zh || en : en || zh;
  return text === '' ? '' : `\n\n${text}`;
}
