import { describe, expect, it } from 'vitest';
import { lift as liftColor, parse as parseColor } from 'zrender/lib/tool/color.js';
import { seriesColorForId } from './chart-data';
import { chartColor } from './chart-option';

describe('the series colour handed to ECharts', () => {
  // ECharts works out a hovered point's colour from the series colour with its own colour code;
  // a colour that code cannot read leaves the hovered point without fill.
  it.each([
    // hsl(184.0 57% 41%) and hsl(318 76% 46%)
    ['demo-device-01', [45, 156, 164]],
    ['abc', [206, 28, 153]],
  ])('of %s reads as that colour there', (id, rgb) => {
    expect(parseColor(seriesColorForId(id))).toBeUndefined();
    const color = chartColor(seriesColorForId(id));
    expect(parseColor(color)?.slice(0, 3)).toEqual(rgb);
    expect(liftColor(color, -0.1)).toMatch(/^rgba\(/);
  });
});
