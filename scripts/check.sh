#!/usr/bin/env bash
# The checks that need no test run: the formats, the page's lint and the layering rules. Each
# step fails on a violation; scripts/test.sh runs them all before the tests.
#
# Usage: scripts/check.sh [step ...]    steps: format-cpp format-page lint layering (default: all)
#   format-cpp   clang-format --dry-run --Werror over src/, tests/, bench/, fuzz/
#   format-page  prettier --check over web/
#   lint         eslint over web/
#   layering     the native layering: configuring checks that every header belongs to one target,
#                building that no source includes a header of a target it does not link (each target
#                exports only its own include folder); the page's import rules (a Vitest test)
#
# Needs the packages and npm modules of scripts/setup.sh; PRESET picks the build (default release).
set -euo pipefail
cd "$(dirname "$0")/.."

steps=("$@")
[[ ${#steps[@]} -eq 0 ]] && steps=(format-cpp format-page lint layering)
preset=${PRESET:-release}

failed=()
run() {
  local name=$1
  shift
  echo "== check: $name"
  if "$@"; then echo "== check: $name: ok"; else echo "== check: $name: FAILED"; failed+=("$name"); fi
}

format_cpp() { bash scripts/cpp-sources.sh | xargs -0 -n 50 clang-format --dry-run --Werror; }
# The page's tools come from its lock file; a tree that has not installed them yet installs them
# here, rather than letting npx fetch another version.
page_tools() {
  if [[ ! -d web/node_modules ]] || [[ web/package-lock.json -nt web/node_modules/.package-lock.json ]]; then
    (cd web && npm ci --no-audit --no-fund)
  fi
}
format_page() { page_tools && (cd web && npx --no-install prettier --check --log-level warn .); }
lint() { page_tools && (cd web && npx --no-install eslint .); }
layering() {
  local log
  log=$(mktemp)
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$(nproc)"; } >"$log" 2>&1; then
    grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 60
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  (cd web && npx vitest run tests/import-rules.test.ts)
}

for step in "${steps[@]}"; do
  case $step in
    format-cpp | format-page) run "$step" "${step/-/_}" ;;
    lint) run lint lint ;;
    layering) run layering layering ;;
    *)
      echo "unknown step: $step (format-cpp format-page lint layering)" >&2
      exit 2
      ;;
  esac
done

if ((${#failed[@]})); then
  echo "checks failed: ${failed[*]}" >&2
  exit 1
fi
