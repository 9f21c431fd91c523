// A migrated kvr.db installed as the shared connection, holding tickets of
// every type saved through the archive and ticket stores (so each archive
// row carries the label the archive run writes), hotel invoices and folios,
// flights that the real refresh and clustering turn into two trips, and a
// clock fixed at 2025-04-10.
#pragma once

#include "archive_pipeline/ticket_paths.h"
#include "util/sqlite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "db/connection.h"
#include "lib/test_support.h"

namespace kvr::test::scene {

using archive_pipeline::TicketType;

class SceneDb : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The shared connection, locked for the test thread until release().
  util::sqlite::Connection& conn();
  void release() { guard_.reset(); }
  void exec(const std::string& sql);

  // Saves an archive ticket of `type` named `name` (the seed name is also
  // the key of ids()), its OCR outcome and its archiving time; answers its id.
  std::string save(TicketType type, const std::string& name, std::optional<std::string> ocr,
                   const std::string& created_at);
  // The seed names of the rows' "ticket_record_id" values (unknown ids as they are).
  std::multiset<std::string> names(const nlohmann::json& rows) const;
  std::string id(const std::string& name) const { return ids_.at(name); }

  TempDir dir_;
  std::shared_ptr<db::DatabaseManager> manager_;
  std::optional<db::SharedConnection::Guard> guard_;
  std::map<std::string, std::string> ids_;    // seed name -> ticket id
  std::map<std::string, std::string> names_;  // ticket id -> seed name
};

}  // namespace kvr::test::scene
