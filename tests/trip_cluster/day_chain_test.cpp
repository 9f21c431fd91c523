// The day chain: the order of one day's activities as they happened, and the
// marks it leaves on a twin ride and on an activity that fits nowhere.
#include "ai/trip_cluster/day_chain.h"

#include <gtest/gtest.h>

namespace kvr::ai::trip_cluster {
namespace {

// The values follow the field order of TripActivity, with the id used as ticket name too. A
// changed field order must be followed here.
TripActivity chain_act(std::string id, std::string type, std::string date, OptText from, OptText to,
                       OptText time = {}) {
  // The activity's city is where it ends, or where it starts when no end is given.
  OptText city = to ? to : from;
  return TripActivity{id, type, id, date, city, std::nullopt, from, to, time};
}

// Ids in chain order, a twin marked "=" and a stray "?".
std::vector<std::string> chain_ids(const std::vector<TripActivity>& acts, const std::optional<std::string>& start) {
  std::vector<const TripActivity*> view;
  for (const auto& a : acts) view.push_back(&a);
  std::vector<std::string> out;
  // An entry's index counts positions in view, which match those in acts because view was filled
  // in the same order. Companions get no mark here.
  for (const auto& e : day_chain(view, start))
    out.push_back(acts[e.index].ticket_record_id + (e.twin ? "=" : "") + (e.stray ? "?" : ""));
  return out;
}

// Each case gives its activities in an order that may differ from how the day went, and expects
// the order of the traveller's path from the start city.
TEST(DayChain, UntimedActivitiesGoWhereTheTravellerIsInTheirCity) {
  struct Case {
    const char* name;
    std::optional<std::string> start;
    std::vector<TripActivity> input;
    std::vector<std::string> order;
  };
  const std::string d1 = "2025-07-07", d2 = "2025-07-08";
  // In the day trip to 苏州, the ride back comes first in the input and fits nowhere yet. Lunch then
  // goes before it, as that ride leaves from 苏州, and the ride out goes before lunch, while the
  // traveller is still in 上海. A meal in 深圳, which no leg touches, keeps its place after the flight
  // and is marked as a stray; a night in an unvisited city is not, since it moves the traveller
  // there.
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

namespace kvr::ai::trip_cluster {
namespace {

// departs becomes the start time that orders the day. The number and arrival are set afterwards
// because chain_act leaves them empty.
TripActivity leg(std::string id, std::string type, std::string date, OptText number, OptText from, OptText to,
                 OptText departs, OptText arrives = {}) {
  TripActivity a = chain_act(id, type, date, from, to, departs);
  a.leg_number = number;
  a.end_time = arrives;
  return a;
}

// Which tickets travel one train or flight: one kind, one day, one number
// read, one route within the other and one departure where they board at
// one city. Its neighbours stay apart.
TEST(SameLeg, TicketsOfOneTrainOrFlightAndTheirNeighbours) {
  const std::string d = "2025-09-08";
  const TripActivity base = leg("a", "火车票", d, "G7501", "上海", "杭州", "08:00", "09:00");
  struct Case {
    const char* name;
    TripActivity other;
    bool same;
  };
  // Departure times are held against each other only for tickets boarding in one city: 14:00
  // against 08:00 from 上海 parts them, while 08:30 from 嘉兴 still joins the 08:00 train. Case and
  // spaces in the number do not count, and 火车票 and train are one kind. 嘉兴 to 桐乡 shares neither end
  // with 上海 to 杭州, so it stays apart.
  const Case cases[] = {
      {"a colleague's seat", leg("b", "火车票", d, "G7501", "上海", "杭州", "08:00", "09:00"), true},
      {"the number written otherwise", leg("b", "train", d, "g 7501", "上海", "杭州", "08:00"), true},
      {"no time read on one", leg("b", "火车票", d, "G7501", "上海", "杭州", std::nullopt), true},
      {"getting off on the way", leg("b", "火车票", d, "G7501", "上海", "嘉兴", "08:00", "08:30"), true},
      {"boarding on the way, later", leg("b", "火车票", d, "G7501", "嘉兴", "杭州", "08:30", "09:00"), true},
      {"another number", leg("b", "火车票", d, "G7503", "上海", "杭州", "08:00"), false},
      {"no number read", leg("b", "火车票", d, std::nullopt, "上海", "杭州", "08:00"), false},
      {"another day", leg("b", "火车票", "2025-09-09", "G7501", "上海", "杭州", "08:00"), false},
      {"one number at another time", leg("b", "火车票", d, "G7501", "上海", "杭州", "14:00"), false},
      {"the way back", leg("b", "火车票", d, "G7501", "杭州", "上海", "08:00"), false},
      {"a flight of that number", leg("b", "机票", d, "G7501", "上海", "杭州", "08:00"), false},
      {"a route sharing no end", leg("b", "火车票", d, "G7501", "嘉兴", "桐乡", "08:30"), false},
  };
  // Both directions are checked because the answer must not depend on which ticket comes first,
  // even when one route is shorter or lacks a time.
  for (const Case& c : cases) {
    EXPECT_EQ(same_leg(base, c.other), c.same) << c.name;
    EXPECT_EQ(same_leg(c.other, base), c.same) << c.name;
  }
  // Two missing numbers do not count as equal, so even a ticket compared with itself is no shared
  // leg.
  TripActivity unnumbered = base;
  unnumbered.leg_number.reset();
  EXPECT_FALSE(same_leg(unnumbered, unnumbered));
}

// The ticket whose route holds the others' stands for the leg, wherever it
// is written; the others follow it in the chain and take no step.
TEST(SameLeg, TheLongestRouteStandsForTheLegAndTheOthersFollowIt) {
  const std::string d = "2025-07-07";
  // on-way and back-short stand before the longer tickets of their trains, so a host has to be
  // found by its route and not by its position.
  const std::vector<TripActivity> acts = {
      chain_act("meal", "dining", d, "南京", "南京"),
      leg("on-way", "火车票", d, "G7015", "苏州", "南京", "08:27", "09:25"),
      leg("back-short", "火车票", d, "G7040", "南京", "苏州", "17:00", "18:02"),
      leg("out", "火车票", d, "G7015", "上海", "南京", "08:00", "09:25"),
      leg("back", "火车票", d, "G7040", "南京", "上海", "17:00", "18:40"),
      leg("back-copy", "火车票", d, "G7040", "南京", "上海", "17:00"),
  };
  std::vector<const TripActivity*> view;
  for (const auto& a : acts) view.push_back(&a);
  // Each value is the index of the ticket that stands for that position. on-way at 1 points to out
  // at 3, and back-short at 2 to back at 4. back-copy has the same route as back and yields to it;
  // the meal and the two hosts point to themselves.
  EXPECT_EQ(leg_hosts(view), (std::vector<std::size_t>{0, 3, 4, 3, 4, 4}));
  std::vector<std::string> order;
  for (const auto& e : day_chain(view, std::string("上海")))
    order.push_back(acts[e.index].ticket_record_id + (e.companion ? "+" : ""));
  // Companions come directly behind their host in input order, so on-way stays with out although
  // it departs at 08:27. The meal in 南京 then follows both, before the train back at 17:00.
  EXPECT_EQ(order, (std::vector<std::string>{"out", "on-way+", "meal", "back", "back-short+", "back-copy+"}));
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
