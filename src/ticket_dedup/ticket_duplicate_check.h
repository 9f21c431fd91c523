// Whether a ticket's key fields already belong to another stored ticket: one
// rule per ticket type (invoice number, e-ticket number, OCR number with
// similar text, stored content digest). Reads only.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ticket_dedup {

struct DuplicateCheckResult {
  bool is_duplicate = false;
  std::optional<std::string> duplicate_ticket_id, duplicate_type, message;
};

nlohmann::ordered_json to_json(const DuplicateCheckResult& r);

// Errors: "数据库未初始化", "缺少 <field> 字段", "检查重复失败: " + cause.
std::expected<DuplicateCheckResult, std::string> check_ticket_duplicate(
    std::string_view ticket_record_id, std::string_view ticket_type,
    const std::map<std::string, std::string>& check_fields);

}  // namespace kvr::ticket_dedup
