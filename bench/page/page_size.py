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
# The first line of a module the page script carries as text, evaluated on first use
# (web/scripts/module-source.ts: the chart library).
MODULE_SOURCE_MARKER = "/* tallymere module source */"


def carried_modules(script):
    """The modules the page script carries as string literals, as written (escapes and all)."""
    found = []
    at = script.find(MODULE_SOURCE_MARKER)
    while at > 0:
        quote, end = script[at - 1], at
        while True:
            end = script.index(quote, end)
            if (len(script[:end]) - len(script[:end].rstrip("\\"))) % 2 == 0:
                break
            end += 1
        found.append(script[at:end])
        at = script.find(MODULE_SOURCE_MARKER, end)
    return found


def brotli_size(path=None, data=None):
    args = ["brotli", "-q", "11", "-c"] + ([path] if path else [])
    out = subprocess.run(args, input=data, check=True, capture_output=True).stdout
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
        decoded = urllib.parse.unquote(script.group(1))
        print(f"  page script (decoded)   {len(decoded.encode()):>9,} bytes")
        for module in carried_modules(decoded):
            data = module.encode()
            print(f"    of it, evaluated on first use {len(data):>9,} bytes ({brotli_size(data=data):,} as Brotli alone)")
    if style:
        print(f"  page style sheet        {len(style.encode()):>9,} bytes")
    print(f"index.html gzip -9        {gz:>9,} bytes (baseline)")
    print(f"index.html brotli -q 11   {br:>9,} bytes (embedded)")
    print(f"budget                    {BUDGET:>9,} bytes   used {100 * br / BUDGET:.1f}%, left {BUDGET - br:,}")


if __name__ == "__main__":
    main()
