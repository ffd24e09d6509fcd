#!/usr/bin/python3
"""Compressed size of the page document against its budget, with the shares of its parts.

The document carries the whole page: its script (a percent-encoded data URL), the style sheet and,
inside the script as text, the chart library that is evaluated when the first chart is created.
Sizes are Brotli at quality 11, as the build embeds them.

Run: /usr/bin/python3 bench/page/bundle_size.py [--dist dist] [--budget 308605]
"""
import argparse
import os
import re
import subprocess
import sys
import urllib.parse

# The first line of a module the page carries as text (web/scripts/module-source.ts).
MARKER = "/* tallymere module source */"


def carried_modules(script):
    """The texts of the modules the page script carries as string literals (their size, roughly:
    the literal as written, escapes and all)."""
    found = []
    at = script.find(MARKER)
    while at > 0:
        quote = script[at - 1]
        end = at
        while True:
            end = script.index(quote, end)
            backslashes = len(script[:end]) - len(script[:end].rstrip("\\"))
            if backslashes % 2 == 0:
                break
            end += 1
        found.append(script[at:end])
        at = script.find(MARKER, end)
    return found


def brotli(data):
    return len(subprocess.run(["brotli", "-q", "11", "-c"], input=data, capture_output=True, check=True).stdout)


def main():
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", default=os.path.join(root, "dist"))
    parser.add_argument("--budget", type=int, default=308_605)
    args = parser.parse_args()
    with open(os.path.join(args.dist, "index.html"), "rb") as f:
        document = f.read()
    text = document.decode("utf-8")
    script = urllib.parse.unquote(re.search(r'<script type="module" src="data:text/javascript;charset=utf-8,([^"]*)"',
                                            text).group(1))
    style = re.findall(r"<style>(.*?)</style>", text, re.S)[-1]
    lazy = carried_modules(script)
    rows = [("document (index.html)", len(document), brotli(document)),
            ("page script", len(script.encode()), brotli(script.encode())),
            ("  of it, evaluated on first chart", sum(len(c.encode()) for c in lazy),
             brotli("".join(lazy).encode()) if lazy else 0),
            ("style sheet", len(style.encode()), brotli(style.encode()))]
    print(f"{'part':<36} {'bytes':>12} {'brotli':>10}")
    for name, raw, packed in rows:
        print(f"{name:<36} {raw:>12,} {packed:>10,}")
    total = rows[0][2]
    print(f"\nbudget {args.budget:,} bytes: {total:,} used, {args.budget - total:,} left"
          f" ({'within' if total <= args.budget else 'OVER'})")
    return 0 if total <= args.budget else 1


if __name__ == "__main__":
    sys.exit(main())
