#include "db/chart_image.hpp"

#include "db/save_file.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace tallymere::db {

StoreResult<std::optional<std::string>> save_chart_png_save_as(AppHandle& app, const SaveChartPngArgs& args) {
  auto bytes = base64::decode_strict(text::trim(args.png_base64));
  if (!bytes) return std::unexpected("无效的 PNG Base64：" + bytes.error());
  // The bytes are not checked to be a PNG image: the page drew them.
  platform::SaveDialogRequest request{"保存图表图片", "PNG", {"png"}, args.default_file_name};
  return save_bytes_as(app, request, *bytes);
}

}  // namespace tallymere::db
