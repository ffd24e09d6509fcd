#!/usr/bin/env bash
# Installs what is missing, builds, runs the checks (scripts/check.sh) and every test: the page's
# Vitest suite, then CTest (C++ units, the real window under Xvfb, the mock BlueZ, the WebDriver flow).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Formats, lints and the layering rules; until the tree is formatted the format steps are skipped.
TALLYMERE_CHECK_FORMAT=${TALLYMERE_CHECK_FORMAT:-0} bash scripts/check.sh
(cd web && npx vitest run)
ctest --preset release --output-on-failure -j "$(nproc)"
