import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { downloadText, downloadUrl, OBJECT_URL_LIFETIME_MS } from './download';

interface Clicked {
  href: string;
  download: string;
  rel: string;
  inDocument: boolean;
}

let clicked: Clicked[];

beforeEach(() => {
  clicked = [];
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    clicked.push({
      href: this.getAttribute('href') ?? '',
      download: this.download,
      rel: this.rel,
      inDocument: this.isConnected,
    });
  });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('downloading a file the page made', () => {
  it('clicks one link in the document, names the file and leaves no link behind', () => {
    downloadUrl('data:image/png;base64,AAAA', 'chart.png');
    expect(clicked).toEqual([
      { href: 'data:image/png;base64,AAAA', download: 'chart.png', rel: 'noopener', inDocument: true },
    ]);
    expect(document.querySelectorAll('a')).toHaveLength(0);
  });

  it('keeps the object URL of text until the web view has had time to read it', () => {
    vi.useFakeTimers();
    const blobs: Blob[] = [];
    const revoked: string[] = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => `blob:test/${blobs.push(blob as Blob)}`);
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => void revoked.push(url));

    downloadText('a,b\n', 'text/csv;charset=utf-8', 'rows.csv');
    expect(clicked.map(({ href, download }) => [href, download])).toEqual([['blob:test/1', 'rows.csv']]);
    expect(blobs.map((b) => [b.type, b.size])).toEqual([['text/csv;charset=utf-8', 4]]);
    vi.advanceTimersByTime(OBJECT_URL_LIFETIME_MS - 1);
    expect(revoked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(revoked).toEqual(['blob:test/1']);
  });
});
