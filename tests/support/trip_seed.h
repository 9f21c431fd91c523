// Seeding helpers for trip clustering tests: archive tickets under one
// mail, typed train and flight rows, warehouse activities and hotel stays,
// written with plain SQL on a locked connection.
#pragma once

#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kvr::test {

// One run, detail and mail through the store; answers the mail's record id.
inline std::string seed_archive_mail() {
  namespace ars = archive_record_service;
  // The steps use EXPECT because ASSERT returns without a value and this function has one to
  // return. After a failure value_or passes "" on, so later steps still run and may report
  // failures of their own.
  auto run = ars::create_archive_record("manual", {}, {}, {}, {}, {});
  EXPECT_TRUE(run) << run.error();
  auto detail = ars::create_archive_detail(run.value_or(""), "imap", "a@example.com");
  EXPECT_TRUE(detail) << detail.error();
  auto mail = ars::upsert_archive_email(detail.value_or(""), "srv", "uid-seed", "s", {}, "a", "t", {}, 1);
  EXPECT_TRUE(mail) << mail.error();
  // The result is checked before it is dereferenced; a failed seed answers "".
  return mail ? mail->email_record_id : std::string();
}

// ASSERT leaves this helper, not the calling test: the test is marked failed but goes on unless it
// checks for that. The SQL is printed with the error.
inline void seed_exec(util::sqlite::Connection& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r) << r.error() << "\n" << sql;
}

// The arguments fill ?1, ?2 and so on in the order given, so their order must follow the
// statement's numbers. A failure ends this helper alone, as in seed_exec.
template <class... Args>
void seed_run(util::sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto r = conn.execute(sql, args...);
  ASSERT_TRUE(r) << r.error() << "\n" << sql;
}

inline void seed_archive_ticket(util::sqlite::Connection& conn, const std::string& mail, const std::string& id,
                                const std::string& type, const std::optional<std::string>& ocr = std::nullopt,
                                const std::string& name = "", const std::optional<std::string>& path = std::nullopt) {
  // mail must be the record id of a mail already stored, such as the one seed_archive_mail
  // answers. An empty name falls back to the id: "t1" is stored as "t1.pdf".
  seed_run(conn,
           "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, ocr_content, "
           "local_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
           id, mail, name.empty() ? id + ".pdf" : name, type, ocr, path);
}

inline void seed_train(util::sqlite::Connection& conn, const std::string& id, const std::string& from,
                       const std::string& to, const std::string& date,
                       const std::optional<std::string>& refund = std::nullopt,
                       const std::optional<std::string>& amount = std::nullopt) {
  // The id is the archive ticket's, and the row's own key is made from it: "t1" gives ticket
  // "tt-t1" pointing at record "t1". The archive ticket is not created here; seed_archive_ticket
  // does that under the same id.
  seed_run(conn,
           "INSERT INTO train_tickets (ticket_id, ticket_record_id, departure_station, arrival_station, "
           "departure_date, refund_flag, total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
           "tt-" + id, id, from, to, date, refund, amount);
}

inline void seed_flight(util::sqlite::Connection& conn, const std::string& id, const std::string& from,
                        const std::string& to, const std::string& date, const std::string& amount) {
  // Keys follow the same pattern as the trains with "ft-" in front, so "t2" gives "ft-t2". Unlike
  // there, the amount has to be given, and it is passed as text.
  seed_run(conn,
           "INSERT INTO flight_tickets (ticket_id, ticket_record_id, origin, destination, departure_date, "
           "total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
           "ft-" + id, id, from, to, date, amount);
}

// A warehouse activity; ids is the JSON list text (or none).
inline void seed_activity(util::sqlite::Connection& conn, const std::string& row_id, const std::string& type,
                          const std::optional<std::string>& date, const std::optional<std::string>& from,
                          const std::optional<std::string>& to, const std::optional<std::string>& ids,
                          const std::optional<double>& amount = std::nullopt,
                          const std::optional<std::string>& source_id = std::nullopt) {
  // Written straight into the warehouse table, without the source rows a refresh would build it
  // from. ids is stored as it comes, so the caller writes the list out, for example ["t1","t2"];
  // the amount here is a number, not text.
  seed_run(conn,
           "INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, start_city, end_city, "
           "ticket_record_ids, amount, source_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
           row_id, type, date, from, to, ids, amount, source_id);
}

inline void seed_stay(util::sqlite::Connection& conn, const std::string& stay_id, const std::string& city,
                      const std::string& start) {
  // Names three columns, so the end date and the related invoice and folio ids are left to the
  // table's defaults. A test that needs them has to write its own insert, for instance through
  // seed_run.
  seed_run(conn, "INSERT INTO hotel_stays (stay_id, city_name, stay_start_date) VALUES (?1, ?2, ?3)", stay_id, city,
           start);
}

}  // namespace kvr::test
