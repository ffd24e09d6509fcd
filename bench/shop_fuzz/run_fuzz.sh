#!/usr/bin/env bash
# Builds the item page reader's fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for the given number of seconds (default 600). Run by hand; CI does not.
#   bash bench/shop_fuzz/run_fuzz.sh [seconds] [extra libFuzzer flags...]
# Needs the generated settings header of a configured build (cmake --preset release) and clang++
# with its fuzzer runtime: Debian's clang-19 + libclang-rt-19-dev, or clang-14 (its runtime comes
# with it). CLANGXX overrides the compiler.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
shift || true

generated=build/release/generated
if [[ ! -f $generated/app_config.hpp ]]; then
  echo "no $generated/app_config.hpp: run 'cmake --preset release' first" >&2
  exit 1
fi
cxx=${CLANGXX:-}
if [[ -z $cxx ]]; then
  for c in clang++-19 clang++-14; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
if [[ -z $cxx ]]; then
  echo "no clang++: apt-get install clang-19 libclang-rt-19-dev (or clang-14)" >&2
  exit 1
fi

out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts"
"$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc -I"$generated" \
  bench/shop_fuzz/fuzz_product_page.cpp src/shop_product/product_page.cpp \
  src/shop_product/product_detail.cpp src/util/text.cpp \
  -o "$out/fuzz_product_page"

# Settings of this build in the dictionary, so the fuzzer reaches the login and picture rules.
setting() { sed -n "s/.*$1\[[0-9]*\] = {\(.*\)};/\1/p" "$generated/app_config.hpp" | tr ',' '\n' | sed 's/^ *//'; }
{
  cat bench/shop_fuzz/product_page.dict
  setting kLoginPageHosts
  setting kImageCdnDomains
} > "$out/product_page.dict"

# Seeds: a small item page built from the same settings.
cdn=$(setting kImageCdnDomains | head -1 | tr -d '"')
cdn3=$(setting kImageCdnDomains | tail -1 | tr -d '"')
cat > "$out/corpus/seed-item.html" <<HTML
<html><head><TITLE>Wheel counter-淘宝网</TITLE></head><script>var d = {"itemTitle": "Wheel \"Pro\"\u002Fcounter\n",
"priceText": "25.80", "sendCity": "广东佛山", "freight": "包\r邮", "auctionImages": ["//$cdn/a.jpg?x=1",
"https://$cdn3/b.png"], "picList": ["https:\/\/$cdn\/c.jpg"]};</script></html>
HTML
printf '<title> 登录 </title>{"action": "login"}' > "$out/corpus/seed-login.html"
# Long seeds, so that mutations reach the login-page size limit and the end of a picture window
# (the fuzzer grows short inputs only slowly): a 11,999- and a 12,000-byte page with the login
# marker, each with a picture key whose 8,000-byte window ends inside a character.
prefix='{"action": "login", "title": "W", "'
head=$prefix'picList": ["https://'$cdn3'/p'
for size in 11999 12000; do
  {
    printf '%s' "$head"
    # "中" starts one byte before the window's end, which is 8,000 bytes after "picList".
    printf '%*s' $((${#prefix} + 7999 - ${#head})) '' | tr ' ' 'x'
    printf '中文"]'
    printf '%*s' "$size" ''
  } | head -c "$size" > "$out/corpus/seed-long-$size.html"
done

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$out/fuzz_product_page" "$out/corpus" -dict="$out/product_page.dict" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$@"
