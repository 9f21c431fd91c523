// The trip distribution answer: where, by which means and in which hotels the
// traveller went in a period, with hotel chains recognised from hotel names.
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/presentation/template_answer_parts.h"

#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

namespace kvr::ai::plan::presentation {

namespace {

// Ties the label shown for a chain to the spellings that identify it. Both members are views, so
// they must refer to storage that outlives the table; here that is string literals and the
// constexpr arrays below.
struct Chain {
  std::string_view name;
  std::span<const std::string_view> aliases;
};

constexpr std::string_view kHilton[] = {"希尔顿", "Hilton", "欢朋", "Hampton", "康莱德", "Conrad",
                                        "逸林",   "DoubleTree", "华尔道夫", "Waldorf", "Curio"};
constexpr std::string_view kMarriott[] = {"万豪",  "Marriott", "喜来登", "Sheraton",  "万丽",  "Renaissance", "W Hotels",
                                          "艾美",  "Le Meridien", "威斯汀", "Westin", "雅乐轩", "Aloft",     "福朋",
                                          "Four Points", "万怡", "Courtyard", "丽思卡尔顿", "Ritz-Carlton", "Ritz Carlton",
                                          "瑞吉",  "St. Regis", "傲途格", "Autograph", "万枫",  "Fairfield",   "Moxy",
                                          "Element"};
constexpr std::string_view kIhg[] = {"洲际",   "InterContinental", "IHG",   "皇冠假日", "Crowne Plaza", "Holiday Inn",
                                     "假日",   "智选假日",         "Holiday Inn Express", "英迪格", "Indigo", "华邑",
                                     "Hualuxe", "voco",            "VOCO",  "逸衡",     "Even"};
constexpr std::string_view kHyatt[] = {"凯悦",  "Hyatt",  "君悦",   "Grand Hyatt", "柏悦",   "Park Hyatt", "逸扉",
                                       "UrCove", "Ur Cove", "凯悦嘉轩", "凯悦嘉寓",  "Andaz", "安麓"};
constexpr std::string_view kShangriLa[] = {"香格里拉", "Shangri", "Shangri-La"};
constexpr std::string_view kAccor[] = {"雅高",  "Accor",   "索菲特", "Sofitel", "诺富特", "Novotel",
                                       "铂尔曼", "Pullman", "美爵",   "MGallery", "ibis",  "Ibis", "宜必思"};
constexpr std::string_view kHuazhu[] = {"华住", "全季",   "汉庭", "桔子",   "Orange Hotel", "瑞贝庭", "Rezen", "花间堂",
                                        "漫心", "CitiGO", "citigo", "禧玥", "施柏阁",      "星程",   "海友",  "Hi Inn"};
constexpr std::string_view kJinjiang[] = {"锦江", "Jinjiang", "维也纳", "Vienna", "丽笙", "Radisson", "丽亭",
                                          "Park Inn", "麗枫", "喆啡", "希岸", "7天", "7 Days"};
constexpr std::string_view kHomeInn[] = {"如家", "Home Inn", "和颐", "Yitel"};
constexpr std::string_view kAtour[] = {"亚朵", "Atour"};

// Order matters here: the lookup returns the first chain with a matching alias, so a hotel name
// that holds aliases of two chains goes to the one listed earlier. The array size is part of the
// type and has to grow with a new entry.
constexpr std::array<Chain, 10> kChains = {{{"希尔顿", kHilton},
                                            {"万豪", kMarriott},
                                            {"洲际", kIhg},
                                            {"凯悦", kHyatt},
                                            {"香格里拉", kShangriLa},
                                            {"雅高", kAccor},
                                            {"华住", kHuazhu},
                                            {"锦江", kJinjiang},
                                            {"如家", kHomeInn},
                                            {"亚朵", kAtour}}};

// An unlisted mode comes back as it was passed, so a new mode still shows up in the answer under
// its raw name. The result may therefore view the caller's string and must not outlive it.
std::string_view mode_label(std::string_view mode) {
  if (mode == "ride" || mode == "ride_trip" || mode == "ride_hailing") return "网约车";
  if (mode == "train") return "高铁/火车";
  if (mode == "flight") return "航班";
  return mode;
}

}  // namespace

// Looks for an alias anywhere in the hotel name, first as written and then with both sides
// lowercased. For example "HAMPTON Inn" misses "Hampton" as written but matches once both are
// lowercase, and yields 希尔顿. A name without a known alias gives nullopt, which the caller keeps as
// a brand row without a chain.
std::optional<std::string> hotel_chain_of(std::string_view hotel_name) {
  const std::string lower = util::text::to_lower(hotel_name);
  for (const Chain& chain : kChains)
    for (std::string_view alias : chain.aliases)
      if (hotel_name.find(alias) != std::string_view::npos ||
          lower.find(util::text::to_lower(alias)) != std::string::npos)
        return std::string(chain.name);
  return std::nullopt;
}

// Fills the structured payload first and then writes the Markdown from the payload and the stats.
// The payload keeps the full row lists, while the text cuts cities, hotel cities and chains to a
// fixed number, so a limit changed below affects only what is written out.
InsightResponse render_trip_distribution_answer(AnswerContext ctx, const TripDistributionStats& f) {
  // A set makes the check for each city row a hash lookup instead of a scan of the list. The match
  // is on the exact name, so both lists must spell a city the same way.
  const std::unordered_set<std::string> new_cities(f.new_cities.begin(), f.new_cities.end());

  TripDistributionStructured payload;
  payload.start_date = f.start_date;
  payload.end_date = f.end_date;
  payload.city_rows.reserve(f.city_rows.size());
  for (const CityAmountRow& row : f.city_rows)
    payload.city_rows.push_back(CityRow{row.name, row.count, row.amount, new_cities.contains(row.name)});
  payload.transport_mode_rows = f.transport_mode_rows;
  payload.top_routes = f.top_routes;
  payload.hotel_by_city = f.hotel_by_city;
  for (const HotelStayRow& h : f.hotel_rows) {
    auto chain = hotel_chain_of(h.hotel_name);
    if (chain) {
      // Chain rows are created on first sight, so this search keeps one row per chain while
      // several hotels add up in it.
      auto it = std::find_if(payload.hotel_chain_rows.begin(), payload.hotel_chain_rows.end(),
                             [&](const HotelChainRow& r) { return r.chain_name == *chain; });
      // Inserting at the end returns an iterator to the new zeroed row. Taking that result is
      // needed because growing the vector can invalidate the old iterator, and it lets the
      // additions below serve new and existing rows alike.
      if (it == payload.hotel_chain_rows.end()) it = payload.hotel_chain_rows.insert(it, HotelChainRow{*chain, 0, 0, 0});
      it->stay_count += h.stay_count;
      it->nights += h.nights;
      it->amount += h.amount;
    }
    // Hotels of no known chain are listed here too, with an empty chain, so the brand rows can add
    // up to more nights than the chain rows.
    payload.hotel_brand_rows.push_back(HotelBrandRow{h.hotel_name, h.city, h.stay_count, h.nights, h.amount, chain});
  }
  // Sorting must come before the text is written, since only the leading rows are printed there.
  // More nights win and the amount only breaks ties: 5 nights for ¥800 stand before 3 nights for
  // ¥2000. Full ties stay in the order in which the chains were first met.
  std::stable_sort(payload.hotel_chain_rows.begin(), payload.hotel_chain_rows.end(),
                   [](const HotelChainRow& a, const HotelChainRow& b) {
                     if (a.nights != b.nights) return a.nights > b.nights;
                     return a.amount > b.amount;
                   });
  payload.total_trips = f.total_trips;
  payload.total_amount = f.total_amount;
  payload.hotel_nights = f.hotel_nights;
  payload.transport_leg_count = f.transport_leg_count;
  payload.new_city_count = static_cast<std::int64_t>(f.new_cities.size());

  std::vector<std::string> lines;
  lines.push_back(fmt::format("统计区间 {} 至 {}：共 {} 次出差，总花费 ¥{}，酒店 {} 晚，交通 {} 段。", f.start_date, f.end_date,
                              f.total_trips, format_amount_plain(f.total_amount), f.hotel_nights, f.transport_leg_count));
  lines.emplace_back();
  lines.emplace_back("## 📍 城市分布");
  // The first eight rows are taken in the order they arrive; nothing here sorts them, so the
  // ranking is up to whoever fills the stats.
  for (std::size_t i = 0; i < payload.city_rows.size() && i < 8; ++i) {
    const CityRow& row = payload.city_rows[i];
    lines.push_back(fmt::format("- {}：{} 次{}", row.name, row.count, row.is_new ? "（近12月首次）" : ""));
  }
  if (payload.city_rows.empty()) lines.emplace_back("该区间暂无出差目的地城市记录。");
  lines.emplace_back();
  lines.emplace_back("## 🚄 交通方式分布");
  // Unlike cities and hotels, transport modes are listed without a limit.
  for (const TransportModeRow& row : f.transport_mode_rows)
    lines.push_back(fmt::format("- {}：{} 段，金额 ¥{}", mode_label(row.mode), row.leg_count, format_amount_plain(row.amount)));
  if (f.transport_mode_rows.empty()) lines.emplace_back("该区间暂无交通记录。");
  lines.emplace_back();
  lines.emplace_back("## 🏨 酒店分布");
  for (std::size_t i = 0; i < f.hotel_by_city.size() && i < 8; ++i) {
    const HotelCityRow& row = f.hotel_by_city[i];
    lines.push_back(fmt::format("- {}：{} 次入住，{} 晚，金额 ¥{}", row.city, row.stay_count, row.nights,
                                format_amount_plain(row.amount)));
  }
  if (f.hotel_by_city.empty()) lines.emplace_back("该区间暂无酒店住宿记录。");
  // With no recognised chain the whole subsection is dropped, heading included, whereas the
  // sections above print a sentence saying they have no records.
  if (!payload.hotel_chain_rows.empty()) {
    lines.emplace_back();
    lines.emplace_back("### 连锁品牌");
    for (std::size_t i = 0; i < payload.hotel_chain_rows.size() && i < 6; ++i) {
      const HotelChainRow& row = payload.hotel_chain_rows[i];
      lines.push_back(fmt::format("- {}：{} 次，{} 晚，金额 ¥{}", row.chain_name, row.stay_count, row.nights,
                                  format_amount_plain(row.amount)));
    }
  }
  if (!f.new_cities.empty()) {
    lines.emplace_back();
    lines.push_back(fmt::format("本期相对近 12 个月首次出现的出差城市共 {} 个。", f.new_cities.size()));
  }
  // The payload is moved away here, so text that reads its rows has to be finished before this
  // call.
  return make_answer(ctx, ResponseKind::trip_distribution,
                     fmt::format("行程分布：{} 至 {}（{} 次出差）", f.start_date, f.end_date, f.total_trips),
                     join_lines(lines), {}, std::move(payload));
}

}  // namespace kvr::ai::plan::presentation
