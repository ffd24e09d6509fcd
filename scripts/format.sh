#!/usr/bin/env bash
# Formats the tree in place: clang-format over the C++ (.clang-format), Prettier over the page
# (web/.prettierrc.json). scripts/check.sh checks the same without changing anything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/cpp-sources.sh | xargs -0 -n 50 clang-format -i
(cd web && npx prettier --write --log-level warn .)
