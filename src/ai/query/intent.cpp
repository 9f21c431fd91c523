/*
 * Maps scenes to their codes and names and back through one table, and writes slots and floats as
 * text.
 */
#include "ai/query/intent.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvr::ai::query {

namespace {

struct SceneInfo {
  std::string_view code;
  std::string_view name;
};

// Indexed by the enum's numeric value, so the rows must stay in the order of SceneTag; C1 stands
// at index 8.
constexpr std::array<SceneInfo, 16> kScenes = {{
    {"A1", "单票据详情查询"}, {"A2", "单票据字段提取"}, {"A3", "单票据合规检查"}, {"A4", "单票据关联查询"},
    {"B1", "多票据列表查询"}, {"B2", "多票据统计查询"}, {"B3", "多票据对比查询"}, {"B4", "多票据异常检测"},
    {"C1", "出差单元详情"},   {"C2", "出差单元统计"},   {"C3", "出差单元对比"},   {"C4", "出差单元异常"},
    {"C5", "出差单元优化"},   {"D1", "全局统计概览"},   {"D2", "全局趋势分析"},   {"D3", "全局异常检测"},
}};

}  // namespace

std::string_view scene_code(SceneTag scene) { return kScenes[static_cast<std::size_t>(scene)].code; }
std::string_view scene_name(SceneTag scene) { return kScenes[static_cast<std::size_t>(scene)].name; }

std::optional<SceneTag> scene_from_code(std::string_view code) {
  for (std::size_t i = 0; i < kScenes.size(); ++i)
    if (kScenes[i].code == code) return static_cast<SceneTag>(i);
  return std::nullopt;
}

// Holds only while C1 to C5 are neighbours in SceneTag.
bool is_trip_scene(SceneTag scene) { return scene >= SceneTag::C1 && scene <= SceneTag::C5; }

std::string slots_json(const Slots& slots) {
  // ordered_json keeps the keys in the order they are put here, and an unset slot is written as
  // null rather than left out.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    j[key] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  put("time", slots.time);
  put("ticket_type", slots.ticket_type);
  put("city", slots.city);
  put("amount", slots.amount);
  put("status", slots.status);
  put("dimension", slots.dimension);
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Formatting as float gives 0.7 for 0.7f; widened to double first, it would read
// 0.699999988079071.
std::string float_text(float value) { return fmt::format("{}", value); }

}  // namespace kvr::ai::query
