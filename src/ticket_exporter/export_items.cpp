/*
 * Builds the export list by loading each ticket under the shared connection's lock and naming it
 * by its type. collect_export_items makes a short-lived Naming per ticket; by_type picks one
 * builder, which reads the OCR text, a typed row or the stored name, and the result goes through
 * clean_file_name before it is kept. A failed or missing lookup inside a builder doesn't drop the
 * ticket: it falls back to the ticket's own name. A ticket that can't be loaded, or has no path,
 * is left out.
 */
#include "ticket_exporter/export_items.h"

#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/ticket_readers.h"
#include "db/connection.h"
#include "logger/logger.h"
#include "ticket_exporter/export_file_name.h"
#include "ticket_exporter/export_naming.h"
#include "util/file_name.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

namespace kvr::ticket_exporter {
namespace {

namespace ars = archive_record_service;
using util::sqlite::Connection;
using util::text::trim;

// The extension of the stored file, "pdf" when it has none.
std::string source_extension(std::string_view local_path) {
  // Unlike ensure_export_file_extension this always yields something to put after a dot: "a.jpg"
  // gives "jpg", while "a", ".jpg" and "a." all give "pdf".
  auto file = ars::path_file_name(local_path);
  if (file) {
    auto dot = file->rfind('.');
    if (dot != std::string::npos && dot > 0) {
      std::string ext = file->substr(dot + 1);
      if (util::utf8::is_valid(ext) && !ext.empty()) return ext;
    }
  }
  return "pdf";
}

// Holds references to the connection, the id and the ticket, so it must not outlive the loop turn
// that made it; local_path is its own copy.
struct Naming {
  Connection& conn;
  const std::string& id;
  const ars::ArchiveTicket& t;
  std::string local_path;

  // Two fallbacks: ensured adds the stored file's extension when the name lacks one, kept returns
  // the stored name untouched.
  std::string ensured(std::string_view name) const { return ensure_export_file_extension(name, local_path); }
  const std::string& kept() const { return t.ticket_name; }

  std::string train() const {
    logger::debug(fmt::format("[批量导出] 处理火车票: ticket_id={}, ocr_content={}", id, t.ocr_content ? "true" : "false"));
    if (!t.ocr_content) {
      logger::warn("[批量导出] 火车票没有OCR内容: " + id);
      return ensured(t.ticket_name);
    }
    std::string date, from, to, amount;
    std::string_view rest = *t.ocr_content;
    while (true) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A label counts only at the very start of a line. When one occurs twice the later line
      // wins, except that an empty amount or a bare currency mark leaves the earlier amount alone.
      auto value = [&](std::string_view label) -> std::optional<std::string_view> {
        if (!line.starts_with(label)) return std::nullopt;
        return trim(line.substr(label.size()));
      };
      if (auto v = value("日期:")) date = compact_chinese_date(*v);
      else if (auto v = value("出发站:")) from = std::string(*v);
      else if (auto v = value("到达站:")) to = std::string(*v);
      else if (auto v = value("车票金额:"); v && !v->empty() && *v != "￥" && *v != "元") {
        // Strips the currency marks wherever they stand: "￥553.5元" becomes "553.5". Moving on by
        // single bytes works because a UTF-8 mark can't match in the middle of another character.
        std::string a;
        for (std::string_view s = *v; !s.empty();) {
          if (s.starts_with("￥")) s.remove_prefix(std::string_view("￥").size());
          else if (s.starts_with("元")) s.remove_prefix(std::string_view("元").size());
          else {
            a += s.front();
            s.remove_prefix(1);
          }
        }
        amount = std::string(trim(a));
      }
      // Tested after the line is read, so a last line without a newline still counts; going on
      // would also wrap npos + 1 to 0 and never end.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    std::string name;
    // The amount isn't required: without it the name has a bare hyphen before the extension.
    // 2024年1月5日 from 北京 to 上海 for 553.5, stored as pdf, gives 火车票-202415-北京-上海-553.5.pdf.
    if (!date.empty() && !from.empty() && !to.empty()) {
      name = "火车票-" + date + "-" + from + "-" + to + "-" + amount + "." + source_extension(local_path);
    } else {
      logger::warn(fmt::format("[批量导出] 火车票OCR解析失败，使用原始名称: date={}, from={}, to={}", date, from, to));
      name = ensured(t.ticket_name);
    }
    logger::debug("[批量导出] 火车票生成的文件名: " + name);
    return name;
  }

  std::string flight() const {
    logger::debug(fmt::format("[批量导出] 处理机票/飞机行程单: ticket_id={}, type={}", id, t.ticket_type));
    // Two levels: an error means the query failed, an empty optional that the ticket has no row.
    // Both end in the ticket's own name, but only the first is logged as an error.
    auto row = ars::load_flight_ticket_by_ticket_record_id(conn, id);
    if (!row) {
      logger::error(fmt::format("[批量导出] 查询机票信息失败: {} - {}", id, row.error()));
      return ensured(t.ticket_name);
    }
    if (!*row) {
      logger::warn("[批量导出] 没有找到机票信息: " + id);
      return ensured(t.ticket_name);
    }
    const auto& r = **row;
    const std::string date = r.departure_date ? compact_flight_date(*r.departure_date) : std::string();
    const std::string from = r.origin ? airport_to_city(*r.origin) : std::string();
    const std::string to = r.destination ? airport_to_city(*r.destination) : std::string();
    // One missing part gives up the whole pattern, and the name is then just 机票 with the stored
    // file's extension, if it has one.
    std::string name = !date.empty() && !from.empty() && !to.empty()
                           ? "机票-" + date + "-" + from + "-" + to + "-" + r.total_amount.value_or("") + "." +
                                 source_extension(local_path)
                           : ensured("机票");
    logger::debug("[批量导出] 机票生成的文件名: " + name);
    return name;
  }

  // Hotel and ride-hailing invoices share one form.
  std::string invoice(bool hotel) const {
    auto row = hotel ? ars::load_hotel_invoice_by_ticket_record_id(conn, id)
                     : ars::load_ride_hailing_invoice_by_ticket_record_id(conn, id);
    if (!row) {
      logger::error(fmt::format("{}{} - {}", hotel ? "[批量导出] 查询酒店发票失败: " : "[批量导出] 查询网约车发票失败: ",
                                id, row.error()));
      return kept();
    }
    if (!*row) {
      logger::warn((hotel ? "[批量导出] 没有找到酒店发票信息: " : "[批量导出] 没有找到网约车发票信息: ") + id);
      return kept();
    }
    const auto& r = **row;
    const std::string fallback = hotel ? "未知酒店" : "未知平台";
    const std::string seller = r.seller_name.value_or(fallback);
    const std::string date = r.invoice_date ? compact_chinese_date(*r.invoice_date) : std::string();
    const std::string amount = r.total_amount.value_or("");
    // The fallback text doubles as the mark of a missing seller: with no date and no amount
    // either, the row adds nothing and the ticket keeps its name.
    if (seller == fallback && date.empty() && amount.empty()) return kept();
    // Empty parts keep their hyphens, so a hotel invoice with only a seller X reads 酒店发票--X-.pdf.
    return std::string(hotel ? "酒店发票-" : "网约车发票-") + date + "-" + seller + "-" + amount + ".pdf";
  }

  std::string folio() const {
    auto row = ars::load_hotel_folio_by_ticket_record_id(conn, id);
    if (!row) {
      logger::error(fmt::format("[批量导出] 查询酒店水单失败: {} - {}", id, row.error()));
      return kept();
    }
    if (!*row) {
      logger::warn("[批量导出] 没有找到酒店水单信息: " + id);
      return kept();
    }
    return hotel_folio_export_name(**row, t.ticket_name);
  }

  std::string itinerary() const {
    auto row = ars::load_ride_hailing_itinerary_by_ticket_record_id(conn, id);
    if (!row) {
      logger::error(fmt::format("[批量导出] 查询网约车行程单失败: {} - {}", id, row.error()));
      return kept();
    }
    if (!*row) {
      logger::warn("[批量导出] 没有找到网约车行程单信息: " + id);
      return kept();
    }
    const auto& r = **row;
    const std::string platform = r.platform.value_or("未知平台");
    const std::string start = r.trip_start_date ? compact_export_date(*r.trip_start_date) : std::string();
    const std::string end = r.trip_end_date ? compact_export_date(*r.trip_end_date) : std::string();
    const std::string amount = r.total_amount.value_or("");
    if (platform == "未知平台" && start.empty() && amount.empty()) return kept();
    // A missing end date drops out together with its hyphen: 网约车行程单-20240105-X-30.pdf.
    if (!end.empty()) return "网约车行程单-" + start + "-" + end + "-" + platform + "-" + amount + ".pdf";
    return "网约车行程单-" + start + "-" + platform + "-" + amount + ".pdf";
  }

  std::string other() const {
    const std::string& name = t.ticket_name;
    const std::size_t dot = name.rfind('.');
    // With no dot in the name, npos makes this the whole name.
    const std::string_view stem = std::string_view(name).substr(0, dot);
    const auto pieces = util::text::split(stem, "-");
    std::string out;
    // Moves the type to the front: "12-其他票据-A-B.jpg" becomes "其他票据-12-A-B" plus the stored file's
    // extension.
    if (pieces.size() >= 4 && pieces[1] == "其他票据")
      out = fmt::format("其他票据-{}-{}-{}.{}", pieces[0], pieces[2], pieces[3], source_extension(local_path));
    else
      out = ensured(name);
    logger::info(fmt::format("[批量导出] 其他票据调整文件名: ticket_id={}, original={}, new={}", id, name, out));
    return out;
  }

  std::string by_type() const {
    const std::string& type = t.ticket_type;
    if (type == "火车票") return train();
    if (type == "机票" || type == "飞机行程单") return flight();
    if (type == "酒店发票") return invoice(true);
    if (type == "酒店水单") return folio();
    if (type == "网约车发票") return invoice(false);
    if (type == "网约车行程单") return itinerary();
    if (type == "其他票据") return other();
    std::string name = ensured(t.ticket_name);
    logger::info(fmt::format("[批量导出] 其他类型票据使用默认文件名: ticket_id={}, type={}, file_name={}", id, type, name));
    return name;
  }
};

}  // namespace

std::expected<std::vector<ExportItem>, std::string> collect_export_items(const std::vector<std::string>& ticket_ids) {
  auto manager = db::database_manager();
  if (!manager) return std::unexpected(std::string("数据库未初始化"));
  logger::info(fmt::format("[批量导出] 开始收集 {} 个票据的文件信息", ticket_ids.size()));
  auto guard = manager->connection().lock();
  if (guard.was_poisoned())
    return std::unexpected(std::string("获取数据库连接锁失败: poisoned lock: another task failed inside"));
  Connection& conn = *guard;

  std::vector<ExportItem> items;
  for (const auto& id : ticket_ids) {
    logger::debug("[批量导出] 处理票据: " + id);
    auto ticket = ars::load_archive_ticket_by_record_id(conn, id);
    if (!ticket) {
      logger::error(fmt::format("[批量导出] 查询票据失败: {} - {}", id, ticket.error()));
      // One bad id doesn't stop the run; the list just comes out shorter than the ids, so match
      // items by ticket_id, not by position.
      continue;
    }
    if (!*ticket) {
      logger::warn("[批量导出] 票据不存在: " + id);
      continue;
    }
    const auto& t = **ticket;
    logger::debug(fmt::format("[批量导出] 票据类型: {}, 名称: {}", t.ticket_type, t.ticket_name));
    if (!t.local_path) {
      logger::warn(fmt::format("[批量导出] 票据没有文件路径: {} (类型: {})", id, t.ticket_type));
      continue;
    }
    logger::debug("[批量导出] 文件路径: " + *t.local_path);
    // Names come from document text: one clean path component, whatever it says.
    const std::string name = util::clean_file_name(Naming{conn, id, t, *t.local_path}.by_type(), "ticket");
    logger::debug(fmt::format("[批量导出] 收集到文件: ticket_id={}, type={}, original_name={}, target_file_name={}", id,
                              t.ticket_type, t.ticket_name, name));
    items.push_back({id, t.ticket_type, t.ticket_name, *t.local_path, name});
  }
  logger::info(fmt::format("[批量导出] 收集完成，共 {} 个文件", items.size()));
  return items;
}

}  // namespace kvr::ticket_exporter
