#!/usr/bin/env bash
# The item page reader's dictionary and seeds, made from the settings of a configured build (its
# generated app_config.hpp), so that the fuzzer reaches the login and picture rules. Run by
# bench/fuzz.sh before the product_page target.
#   bash fuzz/product_page_seeds.sh <generated folder> <corpus folder> <dictionary file>
set -euo pipefail
cd "$(dirname "$0")/.."
generated=$1
corpus=$2
dict=$3

if [[ ! -f $generated/app_config.hpp ]]; then
  echo "no $generated/app_config.hpp: configure the build first" >&2
  exit 1
fi
mkdir -p "$corpus" "$(dirname "$dict")"

# Settings of this build in the dictionary.
setting() { sed -n "s/.*$1\[[0-9]*\] = {\(.*\)};/\1/p" "$generated/app_config.hpp" | tr ',' '\n' | sed 's/^ *//'; }
{
  cat fuzz/product_page.dict
  setting kLoginPageHosts
  setting kImageCdnDomains
} > "$dict"

# Seeds: a small item page built from the same settings.
cdn=$(setting kImageCdnDomains | head -1 | tr -d '"')
cdn3=$(setting kImageCdnDomains | tail -1 | tr -d '"')
cat > "$corpus/seed-item.html" <<HTML
<html><head><TITLE>Wheel counter-淘宝网</TITLE></head><script>var d = {"itemTitle": "Wheel \"Pro\"\u002Fcounter\n",
"priceText": "25.80", "sendCity": "广东佛山", "freight": "包\r邮", "auctionImages": ["//$cdn/a.jpg?x=1",
"https://$cdn3/b.png"], "picList": ["https:\/\/$cdn\/c.jpg"]};</script></html>
HTML
printf '<title> 登录 </title>{"action": "login"}' > "$corpus/seed-login.html"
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
  } | head -c "$size" > "$corpus/seed-long-$size.html"
done
