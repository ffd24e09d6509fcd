#!/usr/bin/python3
"""Page size benchmark (not a test): the embedded page document, raw and compressed as the build
embeds it (Brotli, quality 11), against the page's budget of 308,605 compressed bytes.

    /usr/bin/python3 bench/page/page_size.py [--dist dist]

Run after a build (it reads dist/index.html); gzip -9 is printed beside Brotli as a baseline.
"""
import argparse
import gzip
import os
import re
import subprocess
import urllib.parse

BUDGET = 308_605


def brotli_size(path):
    out = subprocess.run(["brotli", "-q", "11", "-c", path], check=True, capture_output=True).stdout
    return len(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", default=os.path.join(os.path.dirname(__file__), "..", "..", "dist"))
    opts = parser.parse_args()
    path = os.path.join(opts.dist, "index.html")
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")
    script = re.search(r'src="data:text/javascript;charset=utf-8,([^"]*)"', text)
    styles = re.findall(r"<style>(.*?)</style>", text, re.S)
    style = styles[-1] if len(styles) > 1 else None
    br = brotli_size(path)
    gz = len(gzip.compress(raw, 9))
    print(f"index.html raw            {len(raw):>9,} bytes")
    if script:
        print(f"  page script (decoded)   {len(urllib.parse.unquote(script.group(1)).encode()):>9,} bytes")
    if style:
        print(f"  page style sheet        {len(style.encode()):>9,} bytes")
    print(f"index.html gzip -9        {gz:>9,} bytes (baseline)")
    print(f"index.html brotli -q 11   {br:>9,} bytes (embedded)")
    print(f"budget                    {BUDGET:>9,} bytes   used {100 * br / BUDGET:.1f}%, left {BUDGET - br:,}")


if __name__ == "__main__":
    main()
