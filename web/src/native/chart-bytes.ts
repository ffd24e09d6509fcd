// A full chart load's numbers as typed arrays: the head names the series, the bytes hold their
// columns (see `ChartBytesHead`), viewed in place rather than parsed from JSON text.
import { readReplyBytes } from './bridge';
import type { ChartBytesHead, ChartColumns } from './records';

const DOUBLE = Float64Array.BYTES_PER_ELEMENT;
const INT = Int32Array.BYTES_PER_ELEMENT;

/** The columns of `head` over `bytes`; throws a text when the two do not agree. */
export function columnsOfBytes(head: ChartBytesHead, bytes: ArrayBuffer): ChartColumns {
  const series = Array.isArray(head?.series) ? head.series : [];
  const total = series.reduce((n, s) => n + (Number.isSafeInteger(s?.points) && s.points >= 0 ? s.points : NaN), 0);
  if (!Number.isSafeInteger(total) || total !== head.points || bytes.byteLength !== total * (2 * DOUBLE + INT)) {
    throw `chart bytes do not match their head: ${bytes.byteLength} bytes for ${String(head?.points)} points`;
  }
  const times = new Float64Array(bytes, 0, total);
  const laps = new Float64Array(bytes, total * DOUBLE, total);
  const days = new Int32Array(bytes, total * 2 * DOUBLE, total);
  let at = 0;
  return {
    lastId: head.lastId,
    firstDateKey: head.firstDateKey,
    series: series.map((s) => {
      const from = at;
      at += s.points;
      return {
        deviceId: s.deviceId,
        name: s.name,
        capturedAtMs: times.subarray(from, at),
        dayIndex: days.subarray(from, at),
        laps: laps.subarray(from, at),
      };
    }),
  };
}

/** Fetches the bytes of `head` (once) and answers its columns. Rejects with a text. */
export async function readChartBytes(head: ChartBytesHead): Promise<ChartColumns> {
  return columnsOfBytes(head, await readReplyBytes(head.bytesPath));
}
