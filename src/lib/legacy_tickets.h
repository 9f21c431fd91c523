// The flat ticket list in tickets.json (beside the database, not part of it):
// the Ticket record, the load and the file's text form. Loads and saves hold
// the file's process-wide lock; saves replace the file atomically.
#pragma once

#include "util/json_reader.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvr::lib {

struct Ticket {
  std::string id;
  std::string ticket_type;
  std::string ticket_number;
  double amount = 0;
  std::string date;
  std::string departure;
  std::string arrival;
  std::string passenger_name;
  std::string email_id;
  std::string email_subject;
  std::string email_sender;
  std::string email_date;
  std::string created_at;
  std::string updated_at;
  bool is_archived = false;
  std::optional<std::string> archive_date;
  bool has_attachment = false;
  std::optional<std::string> attachment_name;
  std::optional<std::uint64_t> attachment_size;
  std::optional<std::string> attachment_path;
  std::optional<std::string> raw_content;
  bool operator==(const Ticket&) const = default;
};

constexpr auto json_record(std::type_identity<Ticket>) {
  using namespace util::json;
  using T = Ticket;
  return record<T>("Ticket", field("id", &T::id), field("ticket_type", &T::ticket_type),
                   field("ticket_number", &T::ticket_number), field("amount", &T::amount), field("date", &T::date),
                   field("departure", &T::departure), field("arrival", &T::arrival),
                   field("passenger_name", &T::passenger_name), field("email_id", &T::email_id),
                   field("email_subject", &T::email_subject), field("email_sender", &T::email_sender),
                   field("email_date", &T::email_date), field("created_at", &T::created_at),
                   field("updated_at", &T::updated_at), field("is_archived", &T::is_archived),
                   field("archive_date", &T::archive_date), field("has_attachment", &T::has_attachment),
                   field("attachment_name", &T::attachment_name), field("attachment_size", &T::attachment_size),
                   field("attachment_path", &T::attachment_path), field("raw_content", &T::raw_content));
}

// The list in the data directory's tickets.json (resolved and created), in
// file order; an absent file is an empty list. Errors: the data directory's,
// "读取票据文件失败: ...", "解析票据数据失败: ... at line L column C".
std::expected<std::vector<Ticket>, std::string> load_legacy_tickets();
std::expected<std::vector<Ticket>, std::string> load_legacy_tickets_in(const std::filesystem::path& dir);

// Loads tickets.json in `dir`, lets `change` edit the list and saves it when
// `change` answers true, holding the file's lock from the load to the save so
// that no other save falls between them (and is undone). Answers whether it
// saved. Errors as load_legacy_tickets_in and save_tickets_in.
std::expected<bool, std::string> update_legacy_tickets_in(const std::filesystem::path& dir,
                                                          const std::function<bool(std::vector<Ticket>&)>& change);

// The file's text: pretty-printed array, 21 keys per ticket, nulls kept.
std::string serialize_tickets_json(std::span<const Ticket> tickets);

// Replaces tickets.json in `dir` with `text` (the serialised list).
// Error: "保存票据文件失败: " + the system's text; the old file stays.
std::expected<void, std::string> store_tickets_text_in(const std::filesystem::path& dir, std::string_view text);

// Replaces tickets.json in `dir` with the serialised `tickets` (the same
// bytes as serialize_tickets_json), made and written piece by piece so the
// disk works while the rest is being written. Errors as store_tickets_text_in.
std::expected<void, std::string> save_tickets_in(const std::filesystem::path& dir, std::span<const Ticket> tickets);

}  // namespace kvr::lib
