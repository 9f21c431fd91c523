#include "ai/insight/answer_material.h"

#include "util/text.h"

#include <algorithm>

namespace kvr::ai::insight {

std::string strip_detail_sections_from_content(const nlohmann::ordered_json& response, std::string_view kind) {
  std::string_view first, second;
  if (kind == "tickets") {
    first = "\n🧾 **票据明细**";
    second = "\n**票据明细**";
  } else if (kind == "timeline") {
    first = "\n📑 **行程明细**";
    second = "\n**行程明细**";
  } else {
    return {};
  }
  if (!response.is_object()) return {};
  auto content = response.find("content");
  if (content == response.end() || !content->is_string()) return {};
  const std::string_view text = content->get_ref<const std::string&>();
  const auto cut = std::min(text.find(first), text.find(second));  // npos when neither occurs
  return std::string(util::text::trim(text.substr(0, cut)));
}

}  // namespace kvr::ai::insight
