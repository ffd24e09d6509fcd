#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ (clang 19 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; preset "fuzz", in build/fuzzers) and runs each for a given time, all at
# once. CI does not run them.
#
# Usage: bench/fuzz.sh [seconds per target, default 120] [target ...]
#   targets: dispatch records base64 advert text product_page (default: all)
# The corpora grow in build/fuzzers/corpus/<target> (seeded from fuzz/corpus/<target>); an input that
# fails a check or a sanitizer is kept in build/fuzzers/findings/<target>/ and ends that target's run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-120}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(dispatch records base64 advert text product_page)

if ! command -v clang++-19 >/dev/null || ! compgen -G "/usr/lib/llvm-19/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs the Debian packages clang-19 and libclang-rt-19-dev" >&2
    exit 1
  fi
  apt-get install -y --no-install-recommends clang-19 libclang-rt-19-dev
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

root=$PWD/build/fuzzers
mkdir -p "$root/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$root/corpus/$t" "$root/findings/$t"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  extra=()
  if [ "$t" = product_page ]; then
    # The item page reader's dictionary and seeds come from this build's settings; its long seeds
    # pass libFuzzer's default length.
    bash fuzz/product_page_seeds.sh "$root/generated" "$root/corpus/$t" "$root/product_page.dict"
    dict=(-dict="$root/product_page.dict")
    extra=(-max_len=65536)
  fi
  "$root/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$root/findings/$t/" "${dict[@]}" "${extra[@]}" "$root/corpus/$t" "${seeds[@]}" \
    >"$root/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
printf '%-10s %14s %10s %9s %s\n' target executions corpus findings result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$root/logs/$t.log" | tail -1)
  corpus=$(find "$root/corpus/$t" -type f | wc -l)
  findings=$(find "$root/findings/$t" -type f | wc -l)
  result=ok
  if [ "$rc" -ne 0 ]; then result="stopped ($rc), see $root/logs/$t.log"; status=1; fi
  printf '%-10s %14s %10s %9s %s\n' "$t" "${execs:-?}" "$corpus" "$findings" "$result"
done
exit $status
