#!/usr/bin/env bash
# Installs what is missing, builds, runs the checks (scripts/check.sh) and every test: the page's
# Vitest suite, then CTest (C++ units, the real window under Xvfb, the mock BlueZ, the WebDriver flow).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Formats, lint and the layering rules: a violation fails the run before any test.
bash scripts/check.sh
(cd web && npx vitest run)
ctest --preset release --output-on-failure -j "$(nproc)"
