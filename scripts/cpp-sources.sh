#!/usr/bin/env bash
# Prints, NUL-separated, the C++ sources of the tree that clang-format keeps (src/, tests/, bench/,
# fuzz/), tracked or new; the build tree and the page are not among them.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' 'bench/*.c' \
  'fuzz/*.cpp' 'fuzz/*.hpp' |
  while IFS= read -r -d '' f; do [[ -f $f ]] && printf '%s\0' "$f"; done
