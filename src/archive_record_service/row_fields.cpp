/*
 * Copies named columns of a statement's row into fields, keeping a failure in error_ instead of
 * returning it. The text, i32 and flag readers do nothing once ok() is false, so a caller can
 * chain reads and check afterwards. A field whose read fails keeps its earlier value.
 */
#include "archive_record_service/row_fields.h"

namespace kvr::archive_record_service {

void FieldReader::text(OptText& out, std::string_view name) {
  if (!ok()) return;
  auto v = db::read_optional_text(st_, name);
  if (!v)
    error_ = v.error();
  else
    out = std::move(*v);
}

void FieldReader::text(std::string& out, std::string_view name) {
  if (!ok()) return;
  auto v = db::read_required_text(st_, name);
  if (!v)
    error_ = v.error();
  else
    out = std::move(*v);
}

// Gives the column's index, not its value; nullopt means error_ is set. An allowed NULL also gives
// an index, so the caller must look at is_null before reading.
std::optional<int> FieldReader::integer_column(std::string_view name, bool null_allowed, bool& is_null) {
  is_null = false;
  auto idx = st_.column_index(name);
  if (!idx) {
    error_ = idx.error();
    return std::nullopt;
  }
  int type = st_.column_type(*idx);
  if (type == SQLITE_NULL && null_allowed) {
    is_null = true;
    return idx.value();
  }
  if (type != SQLITE_INTEGER) {
    error_ = column_type_error(st_, *idx, type);
    return std::nullopt;
  }
  return idx.value();
}

void FieldReader::i32(std::int32_t& out, std::string_view name) {
  if (!ok()) return;
  auto v = db::read_required_i32(st_, name);
  if (!v)
    error_ = v.error();
  else
    out = *v;
}

void FieldReader::i32(std::optional<std::int32_t>& out, std::string_view name) {
  if (!ok()) return;
  auto v = db::read_optional_i32(st_, name);
  if (!v)
    error_ = v.error();
  else
    out = *v;
}

void FieldReader::flag(bool& out, std::string_view name) {
  if (!ok()) return;
  bool is_null = false;
  auto idx = integer_column(name, false, is_null);
  if (!idx) return;
  // NULL was already refused as a type error, so is_null needs no look; any nonzero integer, such
  // as 2, reads as true.
  out = *st_.column_int64(*idx) != 0;
}

}  // namespace kvr::archive_record_service
