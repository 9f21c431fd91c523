// Questions asked as the page asks them, on a warehouse filled by the real
// refresh and clustered by the real clustering: the rows as the program
// writes them, and the question database opened on a day of the seed's year.
#pragma once

#include "ai/plan/insight_dispatch.h"
#include "ai/trip_cluster/reclustering.h"
#include "db/etl/etl_run.h"
#include "hotel_stay/folio_linking.h"
#include "hotel_stay/invoice_linking.h"
#include "hotel_stay/stay_repository.h"
#include "lib/test_support.h"
#include "support/ai_question_database.h"
#include "support/etl_seed.h"
#include "support/llm_fake.h"
#include "util/clock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace kvr::test::question_seed {

using Seeded = std::expected<void, std::string>;

// A "火车票" ticket with its train row; its refund flag as the train path
// writes it: 正常 for a ticket not refunded, else the word it read (none for
// a text that reads neither, as a refund fee's e-invoice); its train's
// number where given.
inline Seeded add_train(util::sqlite::Connection& c, const char* id, const char* date, const char* time,
                        const char* from, const char* to, const char* amount, etl_seed::Value refund_flag = "正常",
                        etl_seed::Value ocr_content = nullptr, const char* number = nullptr) {
  if (auto r = etl_seed::add_ticket(c, id, "火车票", ocr_content); !r) return r;
  return etl_seed::insert_row(c, "train_tickets", {{"ticket_id", std::string("t-") + id},
                                                   {"ticket_record_id", id},
                                                   {"train_number", number ? etl_seed::Value(number) : etl_seed::Value()},
                                                   {"departure_date", date},
                                                   {"departure_time", time},
                                                   {"departure_station", from},
                                                   {"arrival_station", to},
                                                   {"total_amount", amount},
                                                   {"refund_flag", refund_flag}});
}

// A stay in `city` at `hotel` (else 「<city>某酒店」) with its folio of
// `amount` ("fo-<id>").
inline Seeded add_stay(util::sqlite::Connection& c, const char* id, const char* city, const char* in, const char* out,
                       const char* amount, const char* hotel = nullptr) {
  const std::string name = hotel ? std::string(hotel) : std::string(city) + "某酒店";
  if (auto r = etl_seed::add_ticket(c, std::string("fo-") + id, "酒店水单"); !r) return r;
  if (auto r = etl_seed::insert_row(c, "hotel_folios", {{"folio_id", std::string("folio-") + id},
                                                        {"ticket_record_id", std::string("fo-") + id},
                                                        {"hotel_name", name},
                                                        {"check_in_date", in},
                                                        {"check_out_date", out},
                                                        {"total_amount", amount}});
      !r)
    return r;
  return etl_seed::insert_row(c, "hotel_stays", {{"stay_id", std::string("s-") + id},
                                                 {"city_name", city},
                                                 {"hotel_name_cn", name},
                                                 {"stay_start_date", in},
                                                 {"stay_end_date", out},
                                                 {"related_folio_ids", std::string("folio-") + id}});
}

// A ride invoice "ri-<id>" of `amount` on `day`, its ride from `from` to `to`.
inline Seeded add_ride(util::sqlite::Connection& c, const char* id, const char* day, const char* from, const char* to,
                       const char* amount) {
  for (auto r : {etl_seed::add_ticket(c, std::string("ri-") + id, "网约车发票"),
                 etl_seed::insert_row(c, "ride_hailing_invoices", {{"invoice_id", std::string("inv-ri-") + id},
                                                                   {"ticket_record_id", std::string("ri-") + id},
                                                                   {"invoice_date", day},
                                                                   {"total_amount", amount}}),
                 etl_seed::insert_row(c, "ride_hailing_trips", {{"trip_id", std::string("ride-") + id},
                                                                {"departure", from},
                                                                {"destination", to},
                                                                {"trip_start_date", day},
                                                                {"trip_end_date", day}}),
                 etl_seed::insert_row(c, "trip_invoice_links", {{"trip_id", std::string("ride-") + id},
                                                                {"invoice_id", std::string("inv-ri-") + id}})})
    if (!r) return r;
  return {};
}

// A meal "meal-<id>" of `amount` on `day` at `seller`.
inline Seeded add_meal(util::sqlite::Connection& c, const char* id, const char* day, const char* seller,
                       const char* amount) {
  if (auto r = etl_seed::add_ticket(c, std::string("meal-") + id, "餐饮发票"); !r) return r;
  return etl_seed::insert_row(c, "dining_invoices", {{"invoice_id", std::string("inv-meal-") + id},
                                                     {"ticket_record_id", std::string("meal-") + id},
                                                     {"invoice_date", day},
                                                     {"seller_name", seller},
                                                     {"total_amount", amount}});
}

// The stored row `id` read back as the saving code reads it and handed to the
// stay builder's `link`, as a saved invoice or folio is.
template <class Read, class Link>
Seeded hand_to_stay_builder(util::sqlite::Connection& c, const std::string& id, Read read, Link link) {
  auto row = read(c, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("no row " + id);
  return link(c, id, **row);
}

// A hotel invoice "hi-<id>" of `seller` dated `day` (the check-out), handed
// to the stay builder as a saved invoice is: its stay, city and dates are
// the builder's.
inline Seeded add_hotel_invoice(util::sqlite::Connection& c, const char* id, const char* day, const char* seller,
                                const char* amount) {
  const std::string invoice_id = std::string("inv-") + id;
  if (auto r = etl_seed::add_ticket(c, std::string("hi-") + id, "酒店发票"); !r) return r;
  if (auto r = etl_seed::insert_row(c, "hotel_invoices", {{"invoice_id", invoice_id},
                                                          {"ticket_record_id", std::string("hi-") + id},
                                                          {"invoice_number", std::string("2544000000") + id},
                                                          {"invoice_date", day},
                                                          {"seller_name", seller},
                                                          {"total_amount", amount}});
      !r)
    return r;
  return hand_to_stay_builder(c, invoice_id, hotel_stay::get_hotel_invoice_by_id, hotel_stay::match_and_link_invoice);
}

// The folio "fo-<id>" of `hotel` for `in`..`out`, handed to the stay builder
// as a saved folio is.
inline Seeded add_folio(util::sqlite::Connection& c, const char* id, const char* hotel, const char* in,
                        const char* out, const char* amount) {
  const std::string folio_id = std::string("folio-") + id;
  if (auto r = etl_seed::add_ticket(c, std::string("fo-") + id, "酒店水单"); !r) return r;
  if (auto r = etl_seed::insert_row(c, "hotel_folios", {{"folio_id", folio_id},
                                                        {"ticket_record_id", std::string("fo-") + id},
                                                        {"hotel_name", hotel},
                                                        {"check_in_date", in},
                                                        {"check_out_date", out},
                                                        {"total_amount", amount}});
      !r)
    return r;
  return hand_to_stay_builder(c, folio_id, hotel_stay::get_hotel_folio_by_id, hotel_stay::link_folio_to_stay);
}

// The refresh, the clustering and the refresh again, as a question finds them.
inline Seeded refresh_and_cluster(util::sqlite::Connection& c) {
  if (auto r = db::etl::run_full_statistics_etl(c, {}); !r) return r;
  if (auto r = ai::trip_cluster::cluster_all_tickets_from_dwd(c); !r) return std::unexpected(r.error());
  return db::etl::run_full_statistics_etl(c, {});
}

// The question database seeded by a test's seed, asked through the insight
// dispatch with the model fake.
class QuestionsOnSeed : public ::testing::Test {
 protected:
  // The question database seeded by `seed`, asked on `month`/`day` (20
  // December when not given) of `on_year`.
  void open_seeded(Seeded (*seed)(util::sqlite::Connection&), int on_year, unsigned on_month = 12,
                   unsigned on_day = 20) {
    auto db = AiQuestionDatabase::open(fake_);
    ASSERT_TRUE(db) << db.error();
    question_db_ = std::move(*db);
    {
      auto g = question_db_->manager()->connection().lock();
      auto seeded = seed(*g);
      ASSERT_TRUE(seeded) << seeded.error();
    }
    using namespace std::chrono;
    util::Clock::set(sys_days{year{on_year} / month{on_month} / day{on_day}} + hours(12));
  }
  void TearDown() override {
    question_db_.reset();
    util::Clock::set(std::nullopt);
  }
  nlohmann::json ask(const std::string& question) {
    ai::plan::InsightDispatchRequest request;
    request.query = question;
    auto answer = ai::plan::insight_dispatch(std::move(request));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : nlohmann::json();
  }
  std::string scalar(const std::string& sql) {
    auto g = question_db_->manager()->connection().lock();
    auto v = g->query_text(sql);
    EXPECT_TRUE(v) << v.error();
    return v && *v ? **v : "NULL";
  }

  TempDir tmp_;
  EnvOverride xdg_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  LlmFake fake_;
  std::unique_ptr<AiQuestionDatabase> question_db_;
};

}  // namespace kvr::test::question_seed
