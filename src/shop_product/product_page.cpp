/*
 * Builds a product summary by searching an item page as plain text, without an HTML or JSON
 * parser. parse_product_html turns away login pages, then insists on a name; price, origin,
 * shipping note and pictures may be missing and then become a dash or an empty list. The text
 * readers try their keys in order through json_string_value, while pictures are cut from raw text
 * and filtered by normalize_image_url. No state is kept between calls.
 */
#include "shop_product/product_page.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_set>
#include <vector>

#include "app_config.hpp"
#include "util/text.hpp"

namespace tallymere::shop_product {
namespace {

// Pages at least this long are real item pages even when they mention a login host.
constexpr std::size_t kLoginPageLimit = 12000;
constexpr std::size_t kImageWindowBytes = 8000;
constexpr std::size_t kMaxShipFromBytes = 32;
constexpr std::size_t kMaxImages = 12;

constexpr std::string_view kLoginMarker = "\"action\": \"login\"";
constexpr std::string_view kYen = "\u00A5";
constexpr std::string_view kFullWidthYen = "\uFFE5";
constexpr std::string_view kFreeShipping = "包邮";

constexpr std::array<std::string_view, 3> kNameKeys = {"title", "itemTitle", "subject"};
constexpr std::array<std::string_view, 5> kPriceKeys = {"priceText", "price", "subPrice", "promoPrice",
                                                        "originalPrice"};
constexpr std::array<std::string_view, 5> kShipFromKeys = {"location", "sendCity", "prov", "deliveryFrom", "area"};
constexpr std::array<std::string_view, 4> kShippingKeys = {"freight", "postage", "deliveryFee", "shipping"};
constexpr std::array<std::string_view, 4> kImageKeys = {"auctionImages", "images", "picList", "detailImages"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// In UTF-8 the bytes after a character's first have 10 as their top two bits: in E6 B5 99, B5 and
// 99 match and E6 does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `from` must not be empty, or the scan would not advance. Replaced text goes to a separate string
// and is not searched again, and pos still at 0 means nothing matched.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

// `suffix` must not be empty: every text ends with the empty one, so the loop would not stop.
std::string_view strip_suffixes(std::string_view s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// The product name from the page title: "<title>" and "</title>" found case-insensitively.
std::optional<std::string> title_name(std::string_view html) {
  // Lowering changes ASCII letters byte for byte, so offsets found in the copy also fit the
  // original, from which the name is cut with its case intact.
  std::string lower(html);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  constexpr std::string_view open = "<title>", close = "</title>";
  std::size_t start = lower.find(open);
  if (start == std::string::npos) return std::nullopt;
  start += open.size();
  std::size_t end = lower.find(close, start);
  if (end == std::string::npos) return std::nullopt;
  std::string_view title = text::trim(html.substr(start, end - start));
  if (title.empty() || contains(title, "登录")) return std::nullopt;
  // The forms with a separator go first; stripping the bare site name first would leave a dangling
  // "-" or "_" on the name.
  title = strip_suffixes(title, "-淘宝网");
  title = strip_suffixes(title, "_淘宝网");
  title = strip_suffixes(title, "淘宝网");
  return std::string(text::trim(title));
}

std::optional<std::string> first_trimmed_value(std::string_view html, std::string_view key) {
  auto v = json_string_value(html, key);
  if (!v) return std::nullopt;
  return std::string(text::trim(*v));
}

// The first key whose value holds a digit wins, so the order of kPriceKeys sets the preference,
// not the amount. "12.80" becomes "¥12.80"; a value that already starts with either yen sign is
// returned as it is.
std::string read_price(std::string_view html) {
  for (auto key : kPriceKeys) {
    auto v = first_trimmed_value(html, key);
    if (!v || std::none_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (v->starts_with(kYen) || v->starts_with(kFullWidthYen)) return *v;
    return std::string(kYen) + *v;
  }
  return "¥ —";
}

std::string read_ship_from(std::string_view html) {
  for (auto key : kShipFromKeys) {
    auto v = first_trimmed_value(html, key);
    // The limit counts bytes, not characters: at three bytes each, ten Chinese characters fit. A
    // longer value is passed over and the next key is tried.
    if (v && !v->empty() && v->size() <= kMaxShipFromBytes) return *v;
  }
  return "—";
}

std::string read_shipping_note(std::string_view html) {
  // The phrase anywhere on the page settles the answer before a key is read. Otherwise a value
  // that is a bare fee, such as "10.00", is passed over, and the dash remains if no key gives a
  // matching note.
  if (contains(html, kFreeShipping)) return std::string(kFreeShipping);
  for (auto key : kShippingKeys) {
    auto v = json_string_value(html, key);
    if (!v) continue;
    if (contains(*v, kFreeShipping)) return std::string(kFreeShipping);
    if (contains(*v, "包") || contains(*v, "免邮")) return *v;
  }
  return "—";
}

// Gathers distinct picture addresses in the order found, up to kMaxImages. urls_ keeps the order
// and seen_ tells repeats apart across several take_pieces calls; take() moves the list out, so it
// comes last.
class PictureList {
 public:
  bool full() const { return urls_.size() >= kMaxImages; }
  // Normalises each piece between double quotes and keeps what is new.
  void take_pieces(std::string_view text, bool (*wanted)(std::string_view)) {
    std::size_t pos = 0;
    while (!full()) {
      // Text inside and between quotes is treated alike, since normalize_image_url drops what is
      // no picture address. The piece after the last quote is still tried before the loop ends.
      std::size_t q = text.find('"', pos);
      std::string_view piece = text.substr(pos, q == std::string_view::npos ? std::string_view::npos : q - pos);
      if (!wanted || wanted(piece)) {
        if (auto url = normalize_image_url(piece); url && seen_.insert(*url).second) urls_.push_back(std::move(*url));
      }
      if (q == std::string_view::npos) break;
      pos = q + 1;
    }
  }
  std::vector<std::string> take() { return std::move(urls_); }

 private:
  std::vector<std::string> urls_;
  std::unordered_set<std::string> seen_;
};

bool names_page_wide_cdn(std::string_view piece) {
  return contains(piece, config::kImageCdnDomains[0]) || contains(piece, config::kImageCdnDomains[1]);
}

std::vector<std::string> read_images(std::string_view html) {
  PictureList list;
  for (auto key : kImageKeys) {
    if (list.full()) break;
    std::size_t at = html.find(key);
    if (at == std::string_view::npos) continue;
    std::size_t end = std::min(html.size(), at + kImageWindowBytes);
    // A window never cuts a character in two: it ends before a character it would split.
    while (end < html.size() && end > at && is_continuation(html[end])) --end;
    // No filter is needed here, as the window begins at a picture key.
    list.take_pieces(html.substr(at, end - at), nullptr);
  }
  // The whole page comes second, so pictures listed under a known key take the first places and
  // this pass fills what is left.
  list.take_pieces(html, names_page_wide_cdn);
  return list.take();
}

}  // namespace

// Finds the first non-empty string value for a key, wherever it stands in the text. The quotes in
// the pattern keep "price" from matching "priceText". An occurrence without a string value is
// skipped: in "price": 12, "price": "9.90" the result is 9.90.
std::optional<std::string> json_string_value(std::string_view text, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 2);
  pattern.append("\"").append(key).append("\"");
  const std::size_t n = text.size();
  for (std::size_t from = 0;;) {
    std::size_t at = text.find(pattern, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;

    std::size_t i = at + pattern.size();
    while (i < n && is_ascii_space(text[i])) ++i;
    // n - 1 cannot wrap around: a match was found, so the text has at least the pattern's two
    // quotes.
    if (i >= n - 1 || text[i] != ':') continue;  // a colon that ends the text introduces nothing
    ++i;
    while (i < n && is_ascii_space(text[i])) ++i;
    if (i >= n || text[i] != '"') continue;
    ++i;

    // A backslash takes the next character with it, so an escaped quote does not end the value.
    // That step can carry j past the end, hence the min below; a value with no closing quote runs
    // to the end of the text.
    std::size_t j = i;
    while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    std::string value(text::trim(text.substr(i, std::min(j, n) - i)));
    // Just these five escapes are decoded; another one, such as \t, stays as written.
    replace_all(value, "\\/", "/");
    replace_all(value, "\\u002F", "/");
    replace_all(value, "\\\"", "\"");
    replace_all(value, "\\n", " ");
    replace_all(value, "\\r", "");
    if (!value.empty()) return value;
  }
}

std::optional<std::string> normalize_image_url(std::string_view candidate) {
  std::string_view s = text::trim(candidate);
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  s = text::trim(s);
  if (s.size() < 2) return std::nullopt;
  std::string url;
  // An address without a scheme gets https; a relative path is refused, as there is no base to
  // resolve it against.
  if (s.starts_with("//")) url.append("https:").append(s);
  else if (s.starts_with("http://") || s.starts_with("https://")) url.assign(s);
  else return std::nullopt;
  if (std::none_of(std::begin(config::kImageCdnDomains), std::end(config::kImageCdnDomains),
                   [&](const char* d) { return contains(url, d); }))
    return std::nullopt;
  // The query is cut so that variants of one picture become equal: a.jpg?w=1 and a.jpg?w=2 on the
  // same path both end as a.jpg, and PictureList keeps one.
  if (auto q = url.find('?'); q != std::string::npos) url.resize(q);
  return url;
}

std::optional<ShopProductDetail> parse_product_html(std::string_view html, std::string_view purchase_url) {
  if (html.size() < kLoginPageLimit && (contains(html, kLoginMarker) || contains(html, config::kLoginPageHosts[0]) ||
                                        contains(html, config::kLoginPageHosts[1])))
    return std::nullopt;

  std::optional<std::string> name;
  for (auto key : kNameKeys)
    if ((name = json_string_value(html, key))) break;
  // The page title is the last resort for the name. Without a name the page does not count as an
  // item page and the caller gets no summary.
  if (!name && !(name = title_name(html))) return std::nullopt;

  ShopProductDetail d;
  d.name = std::move(*name);
  d.price = read_price(html);
  d.ship_from = read_ship_from(html);
  d.shipping_note = read_shipping_note(html);
  d.images = read_images(html);
  d.purchase_url = std::string(purchase_url);
  d.from_fallback = false;
  return d;
}

}  // namespace tallymere::shop_product
