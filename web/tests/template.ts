import { readFileSync } from 'node:fs';
import path from 'node:path';

export const templatePath = path.resolve(__dirname, '../index.html');
export const template = readFileSync(templatePath, 'utf8');

/** The template's body, as the window shows it before the page script runs. */
export function loadTemplateBody(doc: Document = document): void {
  const parsed = new DOMParser().parseFromString(template, 'text/html');
  doc.body.innerHTML = parsed.body.innerHTML;
}
