// The day chain: the order of one day's activities as they happened, and the
// marks it leaves on a twin ride and on an activity that fits nowhere.
#include "ai/trip_cluster/day_chain.h"

#include <gtest/gtest.h>

namespace kvr::ai::trip_cluster {
namespace {

TripActivity chain_act(std::string id, std::string type, std::string date, OptText from, OptText to,
                       OptText time = {}) {
  OptText city = to ? to : from;
  return TripActivity{id, type, id, date, city, std::nullopt, from, to, time};
}

// Ids in chain order, a twin marked "=" and a stray "?".
std::vector<std::string> chain_ids(const std::vector<TripActivity>& acts, const std::optional<std::string>& start) {
  std::vector<const TripActivity*> view;
  for (const auto& a : acts) view.push_back(&a);
  std::vector<std::string> out;
  for (const auto& e : day_chain(view, start))
    out.push_back(acts[e.index].ticket_record_id + (e.twin ? "=" : "") + (e.stray ? "?" : ""));
  return out;
}

TEST(DayChain, UntimedActivitiesGoWhereTheTravellerIsInTheirCity) {
  struct Case {
    const char* name;
    std::optional<std::string> start;
    std::vector<TripActivity> input;
    std::vector<std::string> order;
  };
  const std::string d1 = "2025-07-07", d2 = "2025-07-08";
  const std::vector<Case> cases = {
      {"a meal at home before the flight out, one away after it",
       "上海",
       {chain_act("out", "机票", d1, "上海", "北京", "08:00"), chain_act("bj", "dining", d1, "北京", "北京"),
        chain_act("home", "dining", d1, "上海", "上海")},
       {"home", "out", "bj"}},
      {"the night carries the traveller into the next day",
       "上海",
       {chain_act("out", "机票", d1, "上海", "广州", "08:00"), chain_act("night", "hotel_stay", d1, "佛山", "佛山"),
        chain_act("back", "机票", d2, "广州", "上海", "19:00"),
        chain_act("to-airport", "网约车行程单", d2, "佛山", "广州")},
       {"out", "night", "to-airport", "back"}},
      {"a meal of the city a leg leaves from goes before that leg",
       "佛山",
       {chain_act("back", "机票", d1, "广州", "上海", "19:00"), chain_act("gz", "dining", d1, "广州", "广州")},
       {"gz", "back"}},
      {"a city of no place of the day stays where the producers put it",
       "广州",
       {chain_act("back", "机票", d1, "广州", "上海", "19:00"), chain_act("sz", "dining", d1, "深圳", "深圳")},
       {"back", "sz?"}},
      {"the untimed invoice of a timed ride is its twin",
       "上海",
       {chain_act("iti", "网约车行程单", d1, "上海", "张家港", "08:00"),
        chain_act("inv", "网约车行程单", d1, "上海", "张家港"), chain_act("night", "hotel_stay", d1, "张家港", "张家港")},
       {"iti", "inv=", "night"}},
      {"two untimed rides of a day trip, the way back first",
       "上海",
       {chain_act("back", "网约车行程单", d1, "苏州", "上海"), chain_act("lunch", "dining", d1, "苏州", "苏州"),
        chain_act("out", "网约车行程单", d1, "上海", "苏州")},
       {"out", "lunch", "back"}},
      {"an untimed ride out before a timed train back",
       "上海",
       {chain_act("back", "火车票", d1, "昆山", "上海", "18:00"), chain_act("out", "网约车行程单", d1, "上海", "昆山")},
       {"out", "back"}},
      {"an untimed ride out after the day's rides at home",
       "上海",
       {chain_act("am", "网约车行程单", d1, "上海", "上海", "08:30"),
        chain_act("pm", "网约车行程单", d1, "上海", "上海", "18:30"),
        chain_act("out", "网约车行程单", d1, "上海", "苏州")},
       {"am", "pm", "out"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(chain_ids(k.input, k.start), k.order);
  }
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
