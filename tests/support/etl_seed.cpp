/*
 * Fills a migrated SQLite database with test rows, either one at a time or as a large mix drawn
 * from a seed. Tickets hang on one fixed mail row, which open_seed_database puts in place. The
 * generator prepares its inserts once, then one of two layouts walks the ticket index, takes the
 * type from its place in a cycle of 20 and writes the ticket before its detail rows, while a
 * helper gathers some tickets into old clusters. The whole mix is one transaction, and errors come
 * back as results.
 */
#include "support/etl_seed.h"

#include "db/migrations.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <vector>

namespace kvr::test::etl_seed {

namespace {

// Picks the bind call from the type the variant holds: nullptr becomes SQL NULL, an int is widened
// to 64 bits, and the rest go through unchanged. The choice is made at compile time, so a new
// alternative in Value needs a matching bind overload.
Result<> bind_value(util::sqlite::Statement& st, int index, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Result<> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return st.bind_null(index);
        else if constexpr (std::is_same_v<T, int>)
          return st.bind(index, static_cast<std::int64_t>(x));
        else
          return st.bind(index, x);
      },
      v);
}

template <class... Args>
Result<> put(util::sqlite::Statement& st, const Args&... args) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and these
  // statements are reused for row after row.
  st.reset();
  if (auto b = st.bind_all(args...); !b) return b;
  return st.run();
}

// Pads to two digits, so 7 gives "07"; a longer number is kept whole.
std::string two(int v) { return fmt::format("{:02}", v); }

}  // namespace

// Writes the chain that tickets hang on, parents first: run, detail, mail. The ids are fixed, and
// 'seed-mail' is the one that add_ticket and the generator's ticket insert name.
Result<> seed_archive_frame(Connection& conn) {
  return conn.exec(
      "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('seed-run', 'manual', "
      "'2024-01-01 00:00:00');"
      "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
      "VALUES ('seed-detail', 'seed-run', 'seed', 'seed@example.com', '2024-01-01 00:00:00');"
      "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('seed-mail', "
      "'seed-detail', 'seed', 'seed-uid');");
}

Result<std::shared_ptr<db::DatabaseManager>> open_seed_database(const std::filesystem::path& path) {
  auto manager = db::testing::open_migrated(path);
  if (!manager) return std::unexpected(manager.error());
  // Declared after manager, so it unlocks before this function's reference to the manager is
  // dropped; on the error path that could be the last one.
  auto guard = (*manager)->connection().lock();
  if (auto r = seed_archive_frame(*guard); !r) return std::unexpected(r.error());
  return *manager;
}

// For columns a and b of table t this prepares "INSERT INTO t (a, b) VALUES (?1, ?2)". Values are
// bound, but the table and column names are pasted in as they are, so they must be plain
// identifiers. At least one column is needed, as SQLite rejects empty lists.
Result<> insert_row(Connection& conn, std::string_view table, std::initializer_list<Column> columns) {
  std::string names, marks;
  int i = 0;
  for (const auto& [name, value] : columns) {
    names += (i ? ", " : "") + std::string(name);
    marks += fmt::format("{}?{}", i ? ", " : "", i + 1);
    ++i;
  }
  auto st = conn.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks));
  if (!st) return std::unexpected(st.error());
  // Restarted for the second pass; the increment comes before its use because SQLite numbers
  // parameters from 1.
  i = 0;
  for (const auto& [name, value] : columns)
    if (auto b = bind_value(*st, ++i, value); !b) return b;
  return st->run();
}

Result<> add_ticket(Connection& conn, std::string_view id, std::string_view type, Value ocr_content, Value deleted_at,
                    Value created_at) {
  // A null created_at leaves the column out of the insert instead of writing NULL, so whatever
  // default the schema has can apply.
  if (std::holds_alternative<std::nullptr_t>(created_at))
    return insert_row(conn, "archive_tickets",
                      {{"ticket_record_id", std::string(id)}, {"email_record_id", "seed-mail"},
                       {"ticket_name", std::string(id)}, {"ticket_type", std::string(type)},
                       {"ocr_content", ocr_content}, {"deleted_at", deleted_at}});
  return insert_row(conn, "archive_tickets",
                    {{"ticket_record_id", std::string(id)}, {"email_record_id", "seed-mail"},
                     {"ticket_name", std::string(id)}, {"ticket_type", std::string(type)},
                     {"ocr_content", ocr_content}, {"deleted_at", deleted_at}, {"created_at", created_at}});
}

// Adds the ticket and then its flight row: id "a1" gives ticket_record_id "a1" and ticket_id
// "t-a1". No transaction is opened here, so if the second insert fails the ticket stays unless the
// caller rolls back.
Result<> add_flight(Connection& conn, std::string_view id, std::string_view date, std::string_view from,
                    std::string_view to, std::string_view amount) {
  if (auto r = add_ticket(conn, id, "机票"); !r) return r;
  return insert_row(conn, "flight_tickets",
                    {{"ticket_id", "t-" + std::string(id)}, {"ticket_record_id", std::string(id)},
                     {"departure_date", std::string(date)}, {"origin", std::string(from)},
                     {"destination", std::string(to)}, {"total_amount", std::string(amount)}});
}

namespace {

// The ticket type of a slot of the mix's cycle of 20: both layouts keep the
// same shares of every type.
std::string mix_ticket_type(std::size_t slot) {
  // Per 20 tickets: 4 hotel invoices, 3 folios, 2 flights, 4 trains, 2 ride invoices, 1 ride
  // itinerary, 3 dining invoices and 1 toll. Both writers branch on these same slot bounds to
  // choose the detail table, so a changed bound must change in all three places.
  if (slot <= 3) return "酒店发票";
  if (slot <= 6) return "酒店水单";
  if (slot <= 8) return "机票";
  if (slot <= 12) return "火车票";
  if (slot <= 14) return "网约车发票";
  if (slot == 15) return "网约车行程单";
  if (slot <= 18) return "餐饮发票";
  return "路桥费发票";
}

// The generator's prepared inserts, one per table it writes.
struct MixStatements {
  // These point into the vector given to prepare_mix_statements and own nothing, so that vector
  // must outlive them and must not grow.
  util::sqlite::Statement *ticket, *hotel, *folio, *stay, *flight, *train, *ride, *trip, *link, *itinerary, *dining,
      *cluster, *member;
};

Result<MixStatements> prepare_mix_statements(Connection& conn, std::vector<util::sqlite::Statement>& keep) {
  // The order must match the fields of MixStatements, which are filled by position below. A number
  // used twice, as ?1 in the ticket and cluster inserts, writes one value to both the id and the
  // name.
  static constexpr std::array<std::string_view, 13> kInserts{
      "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, ocr_content, "
      "deleted_at, created_at) VALUES (?1, 'seed-mail', ?1, ?2, ?3, ?4, ?5)",
      "INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, invoice_date, "
      "seller_name, total_amount, items_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      "INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, check_in_date, check_out_date, "
      "total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      "INSERT INTO hotel_stays (stay_id, city_name, hotel_name_cn, stay_start_date, stay_end_date, "
      "related_invoice_ids, related_folio_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      "INSERT INTO flight_tickets (ticket_id, ticket_record_id, invoice_number, invoice_date, origin, destination, "
      "flight_number, airline, departure_date, departure_time, arrival_date, arrival_time, total_amount, currency) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      "INSERT INTO train_tickets (ticket_id, ticket_record_id, train_number, departure_station, arrival_station, "
      "departure_date, departure_time, arrival_time, seat_type, total_amount, invoice_number, refund_flag) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_number, invoice_date, seller_name, "
      "total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      "INSERT INTO ride_hailing_trips (trip_id, platform, departure, destination, trip_start_date, trip_end_date) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      "INSERT INTO trip_invoice_links (trip_id, invoice_id) VALUES (?1, ?2)",
      "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, trips_json) VALUES (?1, ?2, ?3)",
      "INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_number, invoice_date, seller_name, "
      "total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      "INSERT INTO trip_clusters (cluster_id, cluster_name, start_date, end_date, city_name, deleted_at) "
      "VALUES (?1, ?1, ?2, ?3, ?4, ?5)",
      "INSERT INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES (?1, ?2, ?3)"};
  keep.clear();
  keep.reserve(kInserts.size());
  for (std::string_view sql : kInserts) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    keep.push_back(std::move(*st));
  }
  // Taken only after the last push_back, when the vector can no longer move its elements.
  auto* s = keep.data();
  return MixStatements{&s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6], &s[7], &s[8], &s[9], &s[10], &s[11], &s[12]};
}

// Every 50 tickets the first 10 of them form an old trip cluster (one in 20
// of those deleted), for the re-clustering to replace.
class OldClusters {
 public:
  // Keeps references only, so the statements and the summary must outlive this object.
  OldClusters(const MixStatements& st, MixSummary& sum) : st_(st), sum_(sum) {}
  template <class Pick>
  Result<> after(std::size_t i, const std::string& id, const std::string& iso, const std::string& city, Pick& pick) {
    // Tickets 0 to 9 are gathered and written as cluster-000000 when ticket 49 arrives, tickets 50
    // to 59 as cluster-000001 at ticket 99. A last group short of 50 writes no cluster: 120
    // tickets make two.
    if (i % 50 < 10) members_.emplace_back(id, iso);
    if (i % 50 != 49) return {};
    const std::string cid = fmt::format("cluster-{:06}", i / 50);
    // The first member's date serves as both start and end of the cluster, whatever dates the
    // others have; the city is the one passed with the fiftieth ticket.
    const std::string start = members_.front().second;
    const std::optional<std::string> gone =
        pick(20) == 0 ? std::optional<std::string>("2024-12-31 00:00:00") : std::nullopt;
    // The cluster row goes in before the member rows that name it.
    if (auto c = put(*st_.cluster, cid, start, start, city, gone); !c) return c;
    for (const auto& [tid, date] : members_)
      if (auto m = put(*st_.member, cid, tid, date); !m) return m;
    members_.clear();
    ++sum_.clusters;
    return {};
  }

 private:
  const MixStatements& st_;
  MixSummary& sum_;
  std::vector<std::pair<std::string, std::string>> members_;  // (ticket, date)
};

Result<> write_scattered_mix(const MixStatements& st, const TicketMix& mix, MixSummary& sum) {
  // The seed fixes the sequence of draws, and every pick() takes the next number from it. Adding,
  // removing or moving a pick() therefore changes all the data drawn after it. The bound must not
  // be 0, since it is a divisor.
  std::mt19937_64 rng(mix.seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The last two entries name cities already listed, in Latin letters, so one city appears under
  // two spellings.
  static constexpr std::array<std::string_view, 12> kCities{"北京", "上海", "广州", "深圳", "杭州", "成都",
                                                            "武汉", "西安", "南京", "重庆", "SHANGHAI", "Beijing"};
  static constexpr std::array<std::string_view, 8> kStations{"北京南站", "上海虹桥站", "杭州东站", "南京南",
                                                             "广州南站", "深圳北站", "成都东站", "武汉站"};
  static constexpr std::array<std::string_view, 6> kAirlines{"CA", "mu", "CZ", "3U", "HO", "Air China"};
  static constexpr std::array<std::string_view, 5> kHotels{"北京王府井希尔顿酒店", "上海浦东香格里拉大酒店",
                                                           "杭州西湖国宾馆", "成都锦江宾馆", "深圳福田喜来登酒店"};
  auto &ticket = st.ticket, &hotel = st.hotel, &folio = st.folio, &stay = st.stay, &flight = st.flight,
       &train = st.train, &ride = st.ride, &trip = st.trip, &link = st.link, &itinerary = st.itinerary,
       &dining = st.dining;
  OldClusters clusters(st, sum);
  // Carries the latest invoice over to the stays that follow it: in the first cycle the stays of
  // tickets 4, 5 and 6 all list "st0000003", the invoice of ticket 3.
  std::string last_hotel_invoice;
  for (std::size_t i = 0; i < mix.tickets; ++i) {
    const std::string id = fmt::format("t{:07}", i);
    // Days stop at 27, so the date exists in every month, February included.
    const int year = 2023 + static_cast<int>(pick(2)), month = 1 + static_cast<int>(pick(12)),
              day = 1 + static_cast<int>(pick(27));
    const std::string iso = fmt::format("{}-{}-{}", year, two(month), two(day));
    const std::string city(kCities[pick(kCities.size())]);
    const std::string other(kCities[pick(kCities.size())]);
    // Ranges from 50.00 to 3049.99.
    const double base = 50.0 + static_cast<double>(pick(300000)) / 100.0;
    // One amount in ten is written with a thousands comma and a fixed tail: 1234.00 becomes
    // "1,123.50". Such an amount no longer equals base; the others keep two decimals, as in
    // "1234.00".
    const std::string amount = pick(10) == 0 ? fmt::format("{:.0f},{:03.0f}.50", base / 1000, 123.0)
                                             : fmt::format("{:.2f}", base);
    const std::optional<std::string> deleted =
        pick(97) == 0 ? std::optional<std::string>("2024-12-31 00:00:00") : std::nullopt;
    const std::string created = iso + " 09:00:00";
    std::optional<std::string> ocr;
    const std::size_t slot = i % 20;
    std::string type = mix_ticket_type(slot);
    // Tolls get no detail row further down, so this text is the only place that holds their
    // number, date, stations and amount.
    if (type == "路桥费发票") {
      ocr = fmt::format("通行费电子发票\n发票号码: {:08}\n开票日期: {}年{}月{}日\n入口: {}收费站 出口: {}收费站\n"
                        "价税合计(小写): ¥{:.2f}\n销售方名称: 高速公路有限公司\n",
                        i, year, two(month), two(day), city, other, base / 10);
    }
    // The ticket comes first because each detail row below refers to its id.
    if (auto r = put(*ticket, id, type, ocr, deleted, created); !r) return r;
    const std::string sub = "s" + id;
    Result<> r;
    if (slot <= 3) {
      // One invoice date in five is written with the Chinese year, month and day signs instead of
      // dashes.
      const std::string date = pick(5) == 0 ? fmt::format("{}年{}月{}日", year, two(month), two(day)) : iso;
      r = put(*hotel, sub, id, fmt::format("0{:010}", i), fmt::format("{:08}", i), date,
              std::string(kHotels[pick(kHotels.size())]), amount, std::optional<std::string>());
      last_hotel_invoice = sub;
      ++sum.hotel_invoices;
    } else if (slot <= 6) {
      const int nights = 1 + static_cast<int>(pick(4));
      const std::string out = fmt::format("{}-{}-{}", year, two(month), two(day + nights));
      r = put(*folio, sub, id, std::string(kHotels[pick(kHotels.size())]), iso, out, amount);
      if (r) {
        // The hotel is drawn again, so the stay often names another hotel than its folio;
        // make_stays_relinkable later copies the folio's name over it.
        r = put(*stay, "stay-" + id, city, std::string(kHotels[pick(kHotels.size())]), iso, out,
                last_hotel_invoice.empty() ? std::optional<std::string>() : std::optional<std::string>(last_hotel_invoice),
                sub);
        ++sum.hotel_stays;
      }
      ++sum.hotel_folios;
    } else if (slot <= 8) {
      static constexpr std::array<std::string_view, 3> kMonths{"JAN", "MAR", "OCT"};
      // One departure date in six has the form "05MAR24". Its month is drawn from the three above,
      // not taken from the ticket, so it can disagree with the invoice date beside it.
      const std::string date = pick(6) == 0 ? fmt::format("{}{}{}", two(day), kMonths[pick(3)], year % 100) : iso;
      // The two times differ in form: departure has no colon, as "0630", while arrival has
      // seconds, as "09:05:00". They are drawn separately, so the arrival can be the earlier one.
      r = put(*flight, sub, id, fmt::format("{:08}", i), iso, city, other, fmt::format("{}", 1000 + pick(8000)),
              std::string(kAirlines[pick(kAirlines.size())]), date, fmt::format("{}{}", two(6 + pick(12)), "30"),
              iso, fmt::format("{}:{}:00", two(9 + pick(12)), two(pick(60))), amount,
              pick(20) == 0 ? std::optional<std::string>("USD") : std::optional<std::string>());
      ++sum.flights;
    } else if (slot <= 12) {
      const std::optional<std::string> refund = pick(30) == 0 ? std::optional<std::string>("退票") : std::nullopt;
      // One departure date in eight has no zero padding: "2024-3-5" instead of "2024-03-05".
      r = put(*train, sub, id, fmt::format("G{}", pick(9000)), std::string(kStations[pick(kStations.size())]),
              std::string(kStations[pick(kStations.size())]), pick(8) == 0 ? fmt::format("{}-{}-{}", year, month, day) : iso,
              fmt::format("{}:{}", two(6 + pick(10)), two(pick(60))), fmt::format("{}:{}", two(17 + pick(5)), two(pick(60))),
              "二等座", amount, fmt::format("{:08}", i), refund);
      ++sum.trains;
    } else if (slot <= 14) {
      r = put(*ride, sub, id, fmt::format("{:08}", i), iso, "滴滴出行科技有限公司", fmt::format("{:.2f}", base / 20));
      // Each insert runs only if the one before it succeeded, and the link comes last because it
      // names both the trip and the invoice.
      if (r) r = put(*trip, "trip-" + id, "滴滴", city + "市朝阳区某路1号", other + "市某区某路2号", iso, iso);
      if (r) r = put(*link, "trip-" + id, sub);
      ++sum.ride_invoices;
      ++sum.ride_trips;
    } else if (slot == 15) {
      // One text in 25 is broken JSON. The others hold two rides that differ in form: a time
      // without a colon and one with it, an amount with a currency sign and one with an odd comma,
      // and a distance on the first only. Doubled braces are fmt's escape for a single one. The
      // two Latin spellings are replaced by 杭州 because 市 follows the name.
      const std::string trips =
          pick(25) == 0 ? std::string("{not json")
                        : fmt::format(R"([{{"departure":"{0}市朝阳区建国路1号","destination":"{0}市海淀区中关村2号",)"
                                      R"("departure_time":"{1} 0930","distance":"8.5km","amount":"¥35.20"}},)"
                                      R"({{"departure":"{0}市东城区","destination":"{0}市西城区","departure_time":"{1} 18:05",)"
                                      R"("amount":"1,02.5","city":"{0}市"}}])",
                                      city == "SHANGHAI" || city == "Beijing" ? std::string("杭州") : city, iso);
      r = put(*itinerary, sub, id, trips);
      ++sum.ride_itineraries;
    } else if (slot <= 18) {
      r = put(*dining, sub, id, fmt::format("{:08}", i), iso, city + "某某餐饮有限公司", fmt::format("{:.2f}", base / 5));
      ++sum.dining;
    } else {
      ++sum.tolls;
    }
    // One check serves all the branches. A counter may already include the failed row, but the
    // caller drops the summary on an error.
    if (!r) return r;
    // Comes after the ticket's own insert, as the member rows written here refer to ticket ids.
    if (auto c = clusters.after(i, id, iso, city, pick); !c) return c;
  }
  return {};
}

// A city the traveller of the trips layout visits, with the places its
// documents name.
struct AwayCity {
  // spelled is the form that some flights use for the city; it differs from city only for 上海.
  // hotels is indexed by the 0 or 1 that a trip draws for each stay.
  std::string_view city, spelled, airport, station, hotels[2], street;
};
constexpr std::array<AwayCity, 9> kAwayCities{{
    {"上海", "SHANGHAI", "上海浦东国际机场T2", "上海虹桥站", {"上海浦东香格里拉大酒店", "上海外滩华尔道夫酒店"}, "上海市徐汇区漕溪北路88号"},
    {"广州", "广州", "广州白云国际机场T2", "广州南站", {"广州花园酒店", "广州白天鹅宾馆"}, "广州市天河区天河路385号"},
    {"深圳", "深圳", "深圳宝安国际机场T3", "深圳北站", {"深圳福田喜来登酒店", "深圳华侨城洲际大酒店"}, "深圳市福田区深南大道6008号"},
    {"杭州", "杭州", "杭州萧山国际机场T3", "杭州东站", {"杭州西湖国宾馆", "杭州凯悦酒店"}, "杭州市西湖区文三路90号"},
    {"成都", "成都", "成都双流国际机场T2", "成都东站", {"成都锦江宾馆", "成都香格里拉大酒店"}, "成都市锦江区红星路三段1号"},
    {"武汉", "武汉", "武汉天河国际机场T3", "武汉站", {"武汉香格里拉大酒店", "武汉万达瑞华酒店"}, "武汉市江汉区解放大道688号"},
    {"西安", "西安", "西安咸阳国际机场T3", "西安北站", {"西安索菲特人民大厦", "西安威斯汀大酒店"}, "西安市雁塔区长安南路1号"},
    {"南京", "南京", "南京禄口国际机场T2", "南京南", {"南京金陵饭店", "南京紫峰洲际酒店"}, "南京市鼓楼区中山北路1号"},
    {"重庆", "重庆", "重庆江北国际机场T3", "重庆北站", {"重庆洲际酒店", "重庆来福士洲际酒店"}, "重庆市渝中区解放碑民权路1号"},
}};

// One trip of the trips layout (20 tickets): day 0 a ride to 北京's airport
// and a flight out to `x`, a night there; day 1 trains x -> z -> y, a night
// in y; day 2 trains y -> w -> x, a night in x; day 3 rides inside x and the
// flight home; then the ride home from the airport that evening (even trips)
// or a ride inside 北京 the next day (odd ones).
struct MixTrip {
  std::chrono::sys_days day0;
  // Indices into kAwayCities. x and y differ, and z and w each differ from both, so no train leg
  // starts and ends in the same city; z and w may be equal.
  std::size_t x, y, z, w;
  std::size_t hotel[3];   // each stay's hotel (0 or 1 of its city)
  std::string folio[3];   // each stay's folio amount, as written
  int away_days = 4;      // the days 0..3
  int home_days = 1;      // at home before the next trip
};

Result<> write_trip_mix(const MixStatements& st, const TicketMix& mix, MixSummary& sum) {
  using namespace std::chrono;
  std::mt19937_64 rng(mix.seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The spread counts hundredths: money(300, 150000) lies between 300.00 and 1799.99.
  auto money = [&](double low, std::size_t spread) { return low + static_cast<double>(pick(spread)) / 100.0; };
  // An amount as documents write it, one in ten with a thousands comma.
  auto written = [&](double v) {
    return pick(10) == 0 ? fmt::format("{:.0f},{:03.0f}.50", v / 1000, 123.0) : fmt::format("{:.2f}", v);
  };
  static constexpr std::array<std::string_view, 6> kAirlines{"CA", "mu", "CZ", "3U", "HO", "Air China"};
  static constexpr std::array<std::string_view, 12> kMonths{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  constexpr std::string_view kHomeAirport = "北京首都国际机场T3", kHomeStreet = "北京市朝阳区建国路1号";

  // The trips first, so that the last ends by 2024-12-31 whatever their count.
  std::vector<MixTrip> trips((mix.tickets + 19) / 20);
  int total_days = 0;
  for (auto& t : trips) {
    t.x = pick(kAwayCities.size());
    auto other = [&](std::initializer_list<std::size_t> not_these) {
      // Draws until a city is not excluded. This ends because at most two of the nine are ruled
      // out.
      for (;;) {
        const std::size_t c = pick(kAwayCities.size());
        if (std::ranges::find(not_these, c) == not_these.end()) return c;
      }
    };
    t.y = other({t.x});
    t.z = other({t.x, t.y});
    t.w = other({t.x, t.y});
    for (int k = 0; k < 3; ++k) {
      t.hotel[k] = pick(2);
      // Kept as text because the folio and its invoice must show the same amount, and written()
      // draws anew at each call.
      t.folio[k] = written(money(300, 150000));
    }
    // At least one day at home is needed: the last ride of an odd trip falls on the day after day
    // 3, and the next trip must not have begun by then.
    t.home_days = pick(3) == 0 ? 2 : 1;
    total_days += t.away_days + t.home_days;
  }
  // Days before 2000 read as no day in the trip readers: a mix too long to
  // end by 2024 starts on 2000-01-01 and runs on past it.
  sys_days next = std::max(sys_days{2024y / December / 31d} - days{total_days - 1}, sys_days{2000y / January / 1d});
  // Lays the trips end to end. Two trips taking 5 and 6 days make 11 in total, so the first starts
  // on 2024-12-21 and the second on 2024-12-26, and its last day at home is 2024-12-31.
  for (auto& t : trips) {
    t.day0 = next;
    next += days{t.away_days + t.home_days};
  }

  OldClusters clusters(st, sum);
  for (std::size_t i = 0; i < mix.tickets; ++i) {
    // The number of trips was rounded up, so a last trip cut short has its entry too: with 21
    // tickets, ticket 20 reads trips[1].
    const MixTrip& t = trips[i / 20];
    const std::size_t slot = i % 20;
    // The ticket's day in the trip, its city and the stay it belongs to.
    static constexpr std::array<int, 20> kDay{1, 2, 3, 3, 0, 1, 2, 0, 3, 1, 2, 1, 2, 0, 3, 3, 0, 1, 3, 0};
    // Slot 14 is the only one whose day depends on the trip: ticket 14 (trip 0) falls on day 3,
    // ticket 34 (trip 1) on day 4.
    const int offset = slot == 14 && i / 20 % 2 == 1 ? t.away_days : kDay[slot];
    // Days are added on the calendar, so a trip that crosses the end of a month or year still gets
    // real dates.
    const year_month_day ymd{t.day0 + days{offset}};
    const int year = int(ymd.year()), month = int(unsigned(ymd.month())), day = int(unsigned(ymd.day()));
    const std::string iso = fmt::format("{}-{}-{}", year, two(month), two(day));
    const AwayCity &x = kAwayCities[t.x], &y = kAwayCities[t.y], &z = kAwayCities[t.z], &w = kAwayCities[t.w];
    // Slots 5 and 17 are the night and the meal of day 1, spent in y. The other stays and meals
    // are in x.
    const AwayCity& here = slot == 5 || slot == 17 ? y : x;
    const std::string id = fmt::format("t{:07}", i);
    const std::optional<std::string> deleted =
        pick(97) == 0 ? std::optional<std::string>("2024-12-31 00:00:00") : std::nullopt;
    std::optional<std::string> ocr;
    std::string type = mix_ticket_type(slot);
    if (type == "路桥费发票") {
      ocr = fmt::format("通行费电子发票\n发票号码: {:08}\n开票日期: {}年{}月{}日\n入口: 北京收费站 出口: 首都机场收费站\n"
                        "价税合计(小写): ¥{:.2f}\n销售方名称: 高速公路有限公司\n",
                        i, year, two(month), two(day), money(5, 5000));
    }
    if (auto r = put(*st.ticket, id, type, ocr, deleted, iso + " 09:00:00"); !r) return r;
    const std::string sub = "s" + id;
    // Stay 1 is in y, stays 0 and 2 in x. Each has its own draw, so the two stays in x may be at
    // different hotels.
    auto stay_hotel = [&](int k) { return std::string((k == 1 ? y : x).hotels[t.hotel[k]]); };
    Result<> r;
    if (slot <= 3) {
      // The first stay lists no invoice: its own is the one of its hotel and
      // folio's amount dated at check-out. The second and third list theirs;
      // the fourth invoice is another of the third stay's hotel (a meeting
      // room), listed by none.
      const int k = slot == 3 ? 2 : static_cast<int>(slot);
      const std::string date = pick(5) == 0 ? fmt::format("{}年{}月{}日", year, two(month), two(day)) : iso;
      r = put(*st.hotel, sub, id, fmt::format("0{:010}", i), fmt::format("{:08}", i), date, stay_hotel(k),
              slot == 3 ? written(money(100, 50000)) : t.folio[k], std::optional<std::string>());
      ++sum.hotel_invoices;
    } else if (slot <= 6) {
      const int k = static_cast<int>(slot) - 4;
      // Each stay lasts one night: stay k begins on day k, so its guest leaves on day k + 1, the
      // date its invoice carries.
      const year_month_day left{t.day0 + days{k + 1}};
      const std::string out =
          fmt::format("{}-{}-{}", int(left.year()), two(int(unsigned(left.month()))), two(int(unsigned(left.day()))));
      r = put(*st.folio, sub, id, stay_hotel(k), iso, out, t.folio[k]);
      // Rebuilds the id of the invoice for the same stay, written earlier in this trip: ticket 25
      // has k = 1, and 25 / 20 * 20 + 1 gives "st0000021".
      const std::optional<std::string> listed =
          k == 0 ? std::nullopt : std::optional<std::string>(fmt::format("st{:07}", i / 20 * 20 + k));
      if (r)
        r = put(*st.stay, "stay-" + id, std::string(here.city), stay_hotel(k), iso, out, listed, sub);
      ++sum.hotel_stays;
      ++sum.hotel_folios;
    } else if (slot <= 8) {
      const bool out = slot == 7;
      const std::string far = pick(3) == 0 ? std::string(x.spelled) : std::string(x.city);
      // The flight out leaves between 06:30 and 09:30, the one home between 19:30 and 21:30, after
      // the rides of day 3.
      const int dep = out ? 6 + static_cast<int>(pick(4)) : 19 + static_cast<int>(pick(3));
      // Here the short form uses the ticket's real month: 2024-03-05 becomes "05MAR24". From 2070
      // on, which only a very long mix reaches, the full date is kept. pick() comes first in the
      // test, so the number of draws does not depend on the year.
      const std::string date = pick(6) == 0 && year < 2070
                                   ? fmt::format("{}{}{}", two(day), kMonths[month - 1], two(year % 100))
                                   : iso;
      r = put(*st.flight, sub, id, fmt::format("{:08}", i), iso, out ? std::string("北京") : far,
              out ? far : std::string("北京"), fmt::format("{}", 1000 + pick(8000)),
              std::string(kAirlines[pick(kAirlines.size())]), date, fmt::format("{}30", two(dep)), iso,
              fmt::format("{}:{}:00", two(std::min(dep + 2, 23)), two(pick(60))), written(money(500, 250000)),
              pick(20) == 0 ? std::optional<std::string>("USD") : std::nullopt);
      ++sum.flights;
    } else if (slot <= 12) {
      // Morning legs (9, 10) and afternoon ones (11, 12) of days 1 and 2.
      const bool morning = slot <= 10;
      const AwayCity& from = slot == 9 ? x : slot == 10 ? y : slot == 11 ? z : w;
      const AwayCity& to = slot == 9 ? z : slot == 10 ? w : slot == 11 ? y : x;
      // A leg arrives in the second hour after it leaves, so a morning train is in by 11:59 and
      // the afternoon one from the same city leaves at 14:00 or later.
      const int dep = morning ? 7 + static_cast<int>(pick(3)) : 14 + static_cast<int>(pick(3));
      const std::optional<std::string> refund = pick(30) == 0 ? std::optional<std::string>("退票") : std::nullopt;
      r = put(*st.train, sub, id, fmt::format("G{}", pick(9000)), std::string(from.station), std::string(to.station),
              pick(8) == 0 ? fmt::format("{}-{}-{}", year, month, day) : iso, fmt::format("{}:{}", two(dep), two(pick(60))),
              fmt::format("{}:{}", two(dep + 2), two(pick(60))), "二等座", written(money(50, 80000)),
              fmt::format("{:08}", i), refund);
      ++sum.trains;
    } else if (slot <= 14) {
      // The ride to the airport on the way out; after the trip the ride home
      // from it, or a ride inside 北京 the next day.
      const bool to_airport = slot == 13, from_airport = slot == 14 && i / 20 % 2 == 0;
      const std::string from(to_airport ? kHomeStreet : from_airport ? kHomeAirport : "北京市海淀区中关村大街27号");
      const std::string to(to_airport ? kHomeAirport : kHomeStreet);
      r = put(*st.ride, sub, id, fmt::format("{:08}", i), iso, "滴滴出行科技有限公司", fmt::format("{:.2f}", money(15, 15000)));
      if (r) r = put(*st.trip, "trip-" + id, "滴滴", from, to, iso, iso);
      if (r) r = put(*st.link, "trip-" + id, sub);
      ++sum.ride_invoices;
      ++sum.ride_trips;
    } else if (slot == 15) {
      // The two rides join up: from the street address to the fair centre at 09:30, then on to the
      // airport at 17:05, ahead of the evening flight. As in the other layout, one text in 25 is
      // broken JSON and the forms of time and amount vary.
      const std::string trips =
          pick(25) == 0 ? std::string("{not json")
                        : fmt::format(R"([{{"departure":"{0}","destination":"{1}市会展中心",)"
                                      R"("departure_time":"{2} 0930","distance":"8.5km","amount":"¥35.20"}},)"
                                      R"({{"departure":"{1}市会展中心","destination":"{3}","departure_time":"{2} 17:05",)"
                                      R"("amount":"1,02.5","city":"{1}市"}}])",
                                      x.street, x.city, iso, x.airport);
      r = put(*st.itinerary, sub, id, trips);
      ++sum.ride_itineraries;
    } else if (slot <= 18) {
      r = put(*st.dining, sub, id, fmt::format("{:08}", i), iso, std::string(here.city) + "某某餐饮有限公司",
              fmt::format("{:.2f}", money(20, 60000)));
      ++sum.dining;
    } else {
      ++sum.tolls;
    }
    if (!r) return r;
    if (auto c = clusters.after(i, id, iso, std::string(x.city), pick); !c) return c;
  }
  return {};
}

}  // namespace

Result<MixSummary> generate_ticket_mix(Connection& conn, const TicketMix& mix) {
  // One transaction spares a commit per row and makes the mix all or nothing. The connection must
  // not be inside a transaction already, since SQLite does not nest BEGIN.
  if (auto b = conn.exec("BEGIN"); !b) return std::unexpected(b.error());
  MixSummary sum;
  // Owns the prepared statements that st points into, so it has to live until the writer is done.
  std::vector<util::sqlite::Statement> statements;
  auto st = prepare_mix_statements(conn, statements);
  Result<> r = st ? (mix.layout == MixLayout::trips ? write_trip_mix(*st, mix, sum) : write_scattered_mix(*st, mix, sum))
                  : Result<>(std::unexpected(st.error()));
  if (r) r = conn.exec("COMMIT");
  // Reached when preparing, writing or committing failed. The result of the rollback is ignored,
  // so the caller sees the first error.
  if (!r) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return sum;
}

Result<> make_stays_relinkable(Connection& conn) {
  // Run after the generator. The first update can compare related_folio_ids with a folio id
  // directly because the generator stores a single id there; a stay without a matching folio gets
  // a NULL name. The second clears the amount of the invoices with rowid 3, 6, 9 and so on.
  return conn.exec(
      "UPDATE hotel_stays SET hotel_name_cn = (SELECT f.hotel_name FROM hotel_folios f "
      "WHERE f.folio_id = hotel_stays.related_folio_ids);"
      "UPDATE hotel_invoices SET total_amount = NULL WHERE rowid % 3 = 0;");
}

// Writes one line per stay and then one per folio, sorted by id, so that two states of the
// database can be compared as text. quote() shows NULL as a word, distinct from an empty string;
// without it a single NULL would turn the whole joined line into NULL.
Result<std::string> stay_links_text(Connection& conn) {
  std::string text;
  for (const char* sql :
       {"SELECT stay_id || '|' || quote(city_name) || '|' || quote(hotel_name_cn) || '|' || quote(stay_start_date) || "
        "'|' || quote(stay_end_date) || '|' || quote(nights) || '|' || quote(related_invoice_ids) || '|' || "
        "quote(related_folio_ids) || '|' || (deleted_at IS NOT NULL) FROM hotel_stays ORDER BY stay_id",
        "SELECT folio_id || '|' || quote(hotel_name) FROM hotel_folios ORDER BY folio_id"}) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    while (true) {
      // The outer result tells whether the step failed, the inner value whether there is a row;
      // false ends this query and moves on to the next.
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      text.append(st->column_text_or_empty(0)).append("\n");
    }
  }
  return text;
}

}  // namespace kvr::test::etl_seed
