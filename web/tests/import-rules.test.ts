// @vitest-environment node
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { importsOf, importViolations, readSources } from './import-rules';

const src = path.resolve(__dirname, '../src');

describe('the page imports', () => {
  it('run one way: app → features → ui → i18n → native, no feature into another, testing/ only from tests', () => {
    const sources = readSources(src);
    expect(sources.size).toBeGreaterThan(50);
    expect(importViolations(sources)).toEqual([]);
  });
});

describe('importViolations', () => {
  const files = (entries: Record<string, string>) => new Map(Object.entries(entries));

  it.each([
    [
      'a lower layer importing a higher one',
      { 'i18n/translate.ts': "import { readStored } from '../ui/storage';", 'ui/storage.ts': '' },
      ["src/i18n/translate.ts imports '../ui/storage' (ui): i18n may import only native, i18n"],
    ],
    [
      'native importing i18n, type-only',
      { 'native/records.ts': "import type { Locale } from '../i18n/translate';", 'i18n/translate.ts': '' },
      ["src/native/records.ts imports '../i18n/translate' (i18n): native may import only native"],
    ],
    [
      'a feature importing another feature',
      { 'features/chart/Chart.tsx': "import { x } from '../filters/range';", 'features/filters/range.ts': '' },
      [
        "src/features/chart/Chart.tsx imports '../filters/range': the feature chart imports the feature filters; pass what it needs as props",
      ],
    ],
    [
      'code other than a test importing testing/',
      { 'app/App.tsx': "import { fakeBridge } from '../testing/fake-bridge';", 'testing/fake-bridge.ts': '' },
      ["src/app/App.tsx imports '../testing/fake-bridge': only tests import testing/"],
    ],
    [
      'a file outside every layer',
      { 'helpers/misc.ts': '' },
      ['src/helpers/misc.ts is in no layer of the page (native, i18n, ui, features, app, testing)'],
    ],
    [
      'an import from outside src/',
      { 'ui/Toast.tsx': "export { x } from '../../tests/template';" },
      ["src/ui/Toast.tsx imports '../../tests/template', which is outside the page's layers"],
    ],
    [
      'a test importing a layer above its own',
      { 'ui/Toast.test.tsx': "import { App } from '../app/App';", 'app/App.tsx': '' },
      ["src/ui/Toast.test.tsx imports '../app/App' (app): ui may import only native, i18n, ui"],
    ],
    [
      'a type-only cycle inside one feature',
      {
        'features/update/Provider.tsx': "import { Overlay } from './Overlay';",
        'features/update/Overlay.tsx': "import type {\n  State,\n} from './Provider';",
      },
      [
        'import cycle: src/features/update/Overlay.tsx → src/features/update/Provider.tsx → src/features/update/Overlay.tsx',
      ],
    ],
  ])('names the file and the import: %s', (_, entries, expected) => {
    expect(importViolations(files(entries))).toEqual(expected);
  });

  it('lets each layer import itself and what is below, testing/ anything, and tests testing/', () => {
    const allowed = files({
      'main.tsx': "import './index.css';\nimport { App } from './app/App';",
      'app/App.tsx': "import { Chart } from '../features/chart/Chart';\nimport { t } from '../i18n';",
      'features/chart/Chart.tsx': "import { option } from './chart-option';\nimport { Toast } from '../../ui/Toast';",
      'features/chart/chart-option.ts': "import * as echarts from 'echarts/core';",
      'features/chart/Chart.test.tsx':
        "import { render } from '../../testing/render';\nimport { t } from '../../../tests/template';",
      'ui/Toast.tsx': "import { t } from '../i18n';\nimport { invoke } from '../native/bridge';",
      'i18n/index.ts': "export * from './translate';\nexport { invoke } from '../native/bridge';",
      'i18n/translate.ts': '',
      'native/bridge.ts': "// import { t } from '../i18n';\n/* import { x } from '../ui/Toast'; */",
      'testing/render.tsx': "import { App } from '../app/App';\nconst chart = import('../features/chart/Chart');",
    });
    expect(importViolations(allowed)).toEqual([]);
  });

  it('reads every form of import and re-export', () => {
    expect(
      importsOf(
        [
          "import React, { useState } from 'react';",
          "import type { A } from './a';",
          "import {\n  b,\n  type C,\n} from './b';",
          "import './side-effect.css';",
          "export * from './c';",
          "export { d } from './d';",
          "const e = await import('./e');",
          "const text = 'nothing from here';",
        ].join('\n'),
      ),
    ).toEqual(['react', './a', './b', './side-effect.css', './c', './d', './e']);
  });
});
