// Reading the current row of a statement into a record, field by field, by
// column name. Text columns follow the shared row rules of db/rows.h (NULL is
// absent, a number stored in a text column reads back as its text); integer
// fields take an INTEGER within their range. The first failing column stops
// the reading and its error is the result: there is no partial record.
#pragma once

#include "db/rows.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kvr::archive_record_service {

using db::OptText;
using db::RowResult;
using util::sqlite::Statement;

class FieldReader {
 public:
  explicit FieldReader(const Statement& st) : st_(st) {}

  void text(OptText& out, std::string_view name);
  void text(std::string& out, std::string_view name);  // NULL is an error
  void i32(std::int32_t& out, std::string_view name);  // NULL is an error
  void i32(std::optional<std::int32_t>& out, std::string_view name);
  void flag(bool& out, std::string_view name);  // an INTEGER, non-zero is true

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  template <class Row>
  RowResult<Row> done(Row&& row) {
    if (!ok()) return std::unexpected(error_);
    return std::forward<Row>(row);
  }

 private:
  // The index of an INTEGER (or NULL when allowed) column, or sets the error.
  std::optional<int> integer_column(std::string_view name, bool null_allowed, bool& is_null);
  const Statement& st_;
  std::string error_;
};

// The shared row helpers of db/rows.h: the column-type error text and the
// first mapped row of a query.
using db::column_type_error;
using db::first_mapped_row;

// JSON value of an optional text: the string or null.
inline nlohmann::ordered_json opt_json(const OptText& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
inline nlohmann::ordered_json opt_json(const std::optional<std::int32_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace kvr::archive_record_service
