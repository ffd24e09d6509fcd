// Settings supplied with the build (config/settings.cmake) that the page's files need. The native
// build passes them as environment variables; a page build on its own falls back to the defaults
// in settings.cmake, so both name the same marketplace.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SETTINGS_FILE = path.resolve(here, '../../config/settings.cmake');

/** Each setting the page may see, with the form its value must have to be spliced into a file. */
export const PAGE_SETTINGS = {
  // The maker's web host, which serves the shop page that the Buy tab frames.
  TALLYMERE_WEB_HOST: /^[A-Za-z0-9.-]+$/,
  TALLYMERE_MARKETPLACE_ITEM_HOST: /^[A-Za-z0-9.-]+$/,
  TALLYMERE_DEFAULT_ITEM_ID: /^[0-9]+$/,
  // The first of the marketplace's picture server domains.
  TALLYMERE_IMAGE_CDN_DOMAIN: /^[A-Za-z0-9.-]+$/,
} as const;

export type PageSettingName = keyof typeof PAGE_SETTINGS;
export type PageSettings = Record<PageSettingName, string>;

/** The defaults of settings.cmake: `set(NAME "value" CACHE ...)` lines. */
export function parseSettingsFile(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of text.matchAll(/^set\((TALLYMERE_\w+) "([^"]*)" CACHE\b/gm)) out[m[1]] = m[2];
  return out;
}

function fromDefaults(name: PageSettingName, defaults: Record<string, string>): string | undefined {
  if (name === 'TALLYMERE_IMAGE_CDN_DOMAIN') return defaults.TALLYMERE_IMAGE_CDN_DOMAINS?.split(';')[0];
  return defaults[name];
}

export function readPageSettings(
  env: Record<string, string | undefined> = process.env,
  settingsText: () => string = () => readFileSync(SETTINGS_FILE, 'utf8'),
): PageSettings {
  let defaults: Record<string, string> | undefined;
  const out = {} as PageSettings;
  for (const [name, form] of Object.entries(PAGE_SETTINGS) as [PageSettingName, RegExp][]) {
    const value = env[name] ?? fromDefaults(name, (defaults ??= parseSettingsFile(settingsText())));
    if (value === undefined) throw new Error(`build setting ${name} is not set`);
    if (!form.test(value)) throw new Error(`build setting ${name} has an unusable value: ${JSON.stringify(value)}`);
    out[name] = value;
  }
  return out;
}

/** Replaces every `__NAME__` of a setting in `source`; a placeholder without a setting is an error. */
export function substituteSettings(source: string, settings: Partial<Record<string, string>>): string {
  return source.replace(/__(TALLYMERE_[A-Z_]+)__/g, (_whole, name: string) => {
    const value = settings[name];
    if (value === undefined) throw new Error(`no build setting ${name} for its placeholder`);
    return value;
  });
}
