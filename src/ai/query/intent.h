// The records of a routed question: the sixteen scenes, the six slot texts
// and the router's answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::query {

// The closed set of question kinds, in their fixed order.
enum class SceneTag : std::uint8_t { A1, A2, A3, A4, B1, B2, B3, B4, C1, C2, C3, C4, C5, D1, D2, D3 };

inline constexpr std::array<SceneTag, 16> kAllScenes = {
    SceneTag::A1, SceneTag::A2, SceneTag::A3, SceneTag::A4, SceneTag::B1, SceneTag::B2,
    SceneTag::B3, SceneTag::B4, SceneTag::C1, SceneTag::C2, SceneTag::C3, SceneTag::C4,
    SceneTag::C5, SceneTag::D1, SceneTag::D2, SceneTag::D3};

// "A1" .. "D3".
std::string_view scene_code(SceneTag scene);
// The scene name the router returns ("单票据详情查询" ...).
std::string_view scene_name(SceneTag scene);
// The scene of an exact code ("B2"); none for anything else (no trimming, no case folding).
std::optional<SceneTag> scene_from_code(std::string_view code);
// True for the business-trip scenes C1..C5.
bool is_trip_scene(SceneTag scene);

// The slot texts of a routed question, in their fixed (and JSON) order.
struct Slots {
  std::optional<std::string> time{};
  std::optional<std::string> ticket_type{};
  std::optional<std::string> city{};
  std::optional<std::string> amount{};
  std::optional<std::string> status{};
  std::optional<std::string> dimension{};
  bool operator==(const Slots&) const = default;
};

// Compact JSON with all six members in order, absent slots as null:
// {"time":"3月","ticket_type":null,...}.
std::string slots_json(const Slots& slots);

struct IntentResult {
  SceneTag scene = SceneTag::D1;
  std::string scene_name;
  float confidence = 0.0f;
  Slots slots;
  std::optional<std::string> clarification;  // only below 0.7
};

// A 32-bit float in the shortest decimal form that reads back as the same
// value ("0.85", "0.90000004").
std::string float_text(float value);

}  // namespace kvr::ai::query
