#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the page's Vitest suite, then CTest
# (C++ units, the real window under Xvfb, the mock BlueZ, the WebDriver flow).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
(cd web && npx vitest run)
ctest --preset release --output-on-failure -j "$(nproc)"
