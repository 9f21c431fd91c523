#include "support/etl_seed.h"

#include "db/migrations.h"

#include <fmt/format.h>

#include <array>
#include <random>
#include <vector>

namespace kvr::test::etl_seed {

namespace {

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
  st.reset();
  if (auto b = st.bind_all(args...); !b) return b;
  return st.run();
}

std::string two(int v) { return fmt::format("{:02}", v); }

}  // namespace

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
  auto guard = (*manager)->connection().lock();
  if (auto r = seed_archive_frame(*guard); !r) return std::unexpected(r.error());
  return *manager;
}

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
  i = 0;
  for (const auto& [name, value] : columns)
    if (auto b = bind_value(*st, ++i, value); !b) return b;
  return st->run();
}

Result<> add_ticket(Connection& conn, std::string_view id, std::string_view type, Value ocr_content, Value deleted_at,
                    Value created_at) {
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

Result<> add_flight(Connection& conn, std::string_view id, std::string_view date, std::string_view from,
                    std::string_view to, std::string_view amount) {
  if (auto r = add_ticket(conn, id, "机票"); !r) return r;
  return insert_row(conn, "flight_tickets",
                    {{"ticket_id", "t-" + std::string(id)}, {"ticket_record_id", std::string(id)},
                     {"departure_date", std::string(date)}, {"origin", std::string(from)},
                     {"destination", std::string(to)}, {"total_amount", std::string(amount)}});
}

Result<MixSummary> generate_ticket_mix(Connection& conn, const TicketMix& mix) {
  std::mt19937_64 rng(mix.seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static constexpr std::array<std::string_view, 12> kCities{"北京", "上海", "广州", "深圳", "杭州", "成都",
                                                            "武汉", "西安", "南京", "重庆", "SHANGHAI", "Beijing"};
  static constexpr std::array<std::string_view, 8> kStations{"北京南站", "上海虹桥站", "杭州东站", "南京南",
                                                             "广州南站", "深圳北站", "成都东站", "武汉站"};
  static constexpr std::array<std::string_view, 6> kAirlines{"CA", "mu", "CZ", "3U", "HO", "Air China"};
  static constexpr std::array<std::string_view, 5> kHotels{"北京王府井希尔顿酒店", "上海浦东香格里拉大酒店",
                                                           "杭州西湖国宾馆", "成都锦江宾馆", "深圳福田喜来登酒店"};

  if (auto b = conn.exec("BEGIN"); !b) return std::unexpected(b.error());
  auto fail = [&](const std::string& e) -> Result<MixSummary> {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(e);
  };
  auto prep = [&](std::string_view sql) { return conn.prepare(sql); };
  auto ticket = prep(
      "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, ocr_content, "
      "deleted_at, created_at) VALUES (?1, 'seed-mail', ?1, ?2, ?3, ?4, ?5)");
  auto hotel = prep(
      "INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, invoice_date, "
      "seller_name, total_amount, items_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  auto folio = prep(
      "INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, check_in_date, check_out_date, "
      "total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto stay = prep(
      "INSERT INTO hotel_stays (stay_id, city_name, hotel_name_cn, stay_start_date, stay_end_date, "
      "related_invoice_ids, related_folio_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  auto flight = prep(
      "INSERT INTO flight_tickets (ticket_id, ticket_record_id, invoice_number, invoice_date, origin, destination, "
      "flight_number, airline, departure_date, departure_time, arrival_date, arrival_time, total_amount, currency) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  auto train = prep(
      "INSERT INTO train_tickets (ticket_id, ticket_record_id, train_number, departure_station, arrival_station, "
      "departure_date, departure_time, arrival_time, seat_type, total_amount, invoice_number, refund_flag) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  auto ride = prep(
      "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_number, invoice_date, seller_name, "
      "total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto trip = prep(
      "INSERT INTO ride_hailing_trips (trip_id, platform, departure, destination, trip_start_date, trip_end_date) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto link = prep("INSERT INTO trip_invoice_links (trip_id, invoice_id) VALUES (?1, ?2)");
  auto itinerary = prep(
      "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, trips_json) VALUES (?1, ?2, ?3)");
  auto dining = prep(
      "INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_number, invoice_date, seller_name, "
      "total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto cluster = prep(
      "INSERT INTO trip_clusters (cluster_id, cluster_name, start_date, end_date, city_name, deleted_at) "
      "VALUES (?1, ?1, ?2, ?3, ?4, ?5)");
  auto member = prep("INSERT INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES (?1, ?2, ?3)");
  for (auto* st : {&ticket, &hotel, &folio, &stay, &flight, &train, &ride, &trip, &link, &itinerary, &dining, &cluster,
                   &member})
    if (!*st) return fail(st->error());

  MixSummary sum;
  std::string last_hotel_invoice;
  std::vector<std::pair<std::string, std::string>> cluster_members;  // (ticket, date)
  for (std::size_t i = 0; i < mix.tickets; ++i) {
    const std::string id = fmt::format("t{:07}", i);
    const int year = 2023 + static_cast<int>(pick(2)), month = 1 + static_cast<int>(pick(12)),
              day = 1 + static_cast<int>(pick(27));
    const std::string iso = fmt::format("{}-{}-{}", year, two(month), two(day));
    const std::string city(kCities[pick(kCities.size())]);
    const std::string other(kCities[pick(kCities.size())]);
    const double base = 50.0 + static_cast<double>(pick(300000)) / 100.0;
    const std::string amount = pick(10) == 0 ? fmt::format("{:.0f},{:03.0f}.50", base / 1000, 123.0)
                                             : fmt::format("{:.2f}", base);
    const std::optional<std::string> deleted =
        pick(97) == 0 ? std::optional<std::string>("2024-12-31 00:00:00") : std::nullopt;
    const std::string created = iso + " 09:00:00";
    std::string type;
    std::optional<std::string> ocr;
    const std::size_t slot = i % 20;
    if (slot <= 3) type = "酒店发票";
    else if (slot <= 6) type = "酒店水单";
    else if (slot <= 8) type = "机票";
    else if (slot <= 12) type = "火车票";
    else if (slot <= 14) type = "网约车发票";
    else if (slot == 15) type = "网约车行程单";
    else if (slot <= 18) type = "餐饮发票";
    else {
      type = "路桥费发票";
      ocr = fmt::format("通行费电子发票\n发票号码: {:08}\n开票日期: {}年{}月{}日\n入口: {}收费站 出口: {}收费站\n"
                        "价税合计(小写): ¥{:.2f}\n销售方名称: 高速公路有限公司\n",
                        i, year, two(month), two(day), city, other, base / 10);
    }
    if (auto r = put(*ticket, id, type, ocr, deleted, created); !r) return fail(r.error());
    const std::string sub = "s" + id;
    Result<> r;
    if (slot <= 3) {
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
        r = put(*stay, "stay-" + id, city, std::string(kHotels[pick(kHotels.size())]), iso, out,
                last_hotel_invoice.empty() ? std::optional<std::string>() : std::optional<std::string>(last_hotel_invoice),
                sub);
        ++sum.hotel_stays;
      }
      ++sum.hotel_folios;
    } else if (slot <= 8) {
      static constexpr std::array<std::string_view, 3> kMonths{"JAN", "MAR", "OCT"};
      const std::string date = pick(6) == 0 ? fmt::format("{}{}{}", two(day), kMonths[pick(3)], year % 100) : iso;
      r = put(*flight, sub, id, fmt::format("{:08}", i), iso, city, other, fmt::format("{}", 1000 + pick(8000)),
              std::string(kAirlines[pick(kAirlines.size())]), date, fmt::format("{}{}", two(6 + pick(12)), "30"),
              iso, fmt::format("{}:{}:00", two(9 + pick(12)), two(pick(60))), amount,
              pick(20) == 0 ? std::optional<std::string>("USD") : std::optional<std::string>());
      ++sum.flights;
    } else if (slot <= 12) {
      const std::optional<std::string> refund = pick(30) == 0 ? std::optional<std::string>("退票") : std::nullopt;
      r = put(*train, sub, id, fmt::format("G{}", pick(9000)), std::string(kStations[pick(kStations.size())]),
              std::string(kStations[pick(kStations.size())]), pick(8) == 0 ? fmt::format("{}-{}-{}", year, month, day) : iso,
              fmt::format("{}:{}", two(6 + pick(10)), two(pick(60))), fmt::format("{}:{}", two(17 + pick(5)), two(pick(60))),
              "二等座", amount, fmt::format("{:08}", i), refund);
      ++sum.trains;
    } else if (slot <= 14) {
      r = put(*ride, sub, id, fmt::format("{:08}", i), iso, "滴滴出行科技有限公司", fmt::format("{:.2f}", base / 20));
      if (r) r = put(*trip, "trip-" + id, "滴滴", city + "市朝阳区某路1号", other + "市某区某路2号", iso, iso);
      if (r) r = put(*link, "trip-" + id, sub);
      ++sum.ride_invoices;
      ++sum.ride_trips;
    } else if (slot == 15) {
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
    if (!r) return fail(r.error());
    if (i % 50 < 10) cluster_members.emplace_back(id, iso);
    if (i % 50 == 49) {
      const std::string cid = fmt::format("cluster-{:06}", i / 50);
      const std::string start = cluster_members.front().second;
      const std::optional<std::string> gone =
          pick(20) == 0 ? std::optional<std::string>("2024-12-31 00:00:00") : std::nullopt;
      if (auto c = put(*cluster, cid, start, start, city, gone); !c) return fail(c.error());
      for (const auto& [tid, date] : cluster_members)
        if (auto m = put(*member, cid, tid, date); !m) return fail(m.error());
      cluster_members.clear();
      ++sum.clusters;
    }
  }
  if (auto c = conn.exec("COMMIT"); !c) return fail(c.error());
  return sum;
}

Result<> make_stays_relinkable(Connection& conn) {
  return conn.exec(
      "UPDATE hotel_stays SET hotel_name_cn = (SELECT f.hotel_name FROM hotel_folios f "
      "WHERE f.folio_id = hotel_stays.related_folio_ids);"
      "UPDATE hotel_invoices SET total_amount = NULL WHERE rowid % 3 = 0;");
}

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
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      text.append(st->column_text_or_empty(0)).append("\n");
    }
  }
  return text;
}

}  // namespace kvr::test::etl_seed
