// Train tickets: fields read by their printed labels from the recognised
// text and the train_tickets row saved, in one transaction; a ticket stored
// before of the same invoice is kept, the new file its copy.
#include "archive_pipeline/path_helpers.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/ticket_paths.h"

#include "archive_record_service/duplicate_tickets.h"
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_cascade.h"
#include "baidu_ocr/train_ticket.h"
#include "db/rows.h"
#include "logger/logger.h"
#include "ticket_classifier/ticket_naming.h"
#include "ticket_store/train_ticket_store.h"
#include "util/regex.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::archive_pipeline {
namespace {

using archive_record_service::Connection;
using ticket_store::TrainTicket;

std::optional<std::string> train_invoice_number(const std::string& text) {
  if (auto n = archive_record_service::extract_invoice_number(text)) return n;
  auto raw = trimmed(first_capture(text, "发票号码[:：]\\s*([^\\n]+)"));
  if (!raw) return std::nullopt;
  std::string digits;
  for (char c : *raw)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() < 8) return std::nullopt;
  return digits;
}

TrainTicket parse_train_ticket_text(const std::string& text, const std::string& ticket_record_id) {
  TrainTicket r;
  r.ticket_record_id = ticket_record_id;
  r.train_number = first_capture(text, "车次[:：]\\s*(\\w+)");
  r.departure_date = dashed_date(first_capture(text, "(?:^|[\\n])日期[:：]\\s*(\\d{4}[年/-]\\d{1,2}[月/-]\\d{1,2}[日]?)"));
  r.departure_station = trimmed(first_capture(text, "出发站[:：]\\s*([^\\n]+)"));
  r.arrival_station = trimmed(first_capture(text, "到达站[:：]\\s*([^\\n]+)"));
  r.departure_time = trimmed(first_capture(text, "时间[:：]\\s*([\\d:]+)"));
  if (!r.departure_time) r.departure_time = trimmed(first_capture(text, "开[:：]\\s*([\\d:]+)"));
  r.passenger_name = trimmed(first_capture(text, "乘客(?:姓名)?[:：]\\s*([^\\n]+)"));
  r.arrival_time = trimmed(first_capture(text, "到[:：]\\s*([\\d:]+)"));
  r.seat_type = trimmed(first_capture(text, "(?:席别|座位类型)[:：]\\s*([^\\n]+)"));
  r.seat_number = trimmed(first_capture(text, "座位号[:：]\\s*([^\\n]+)"));
  r.total_amount = ticket_classifier::train_fare_in_text(text);
  r.invoice_number = train_invoice_number(text);
  r.refund_flag = baidu_ocr::detect_train_refund_status(text);
  return r;
}

struct SavedTrain {
  std::string ticket_id;
  bool is_new = false;
  // The earlier ticket kept for the same invoice: the new file is its copy.
  std::optional<archive_record_service::CopiedTicket> kept;
};

std::expected<SavedTrain, std::string> update_found(Connection& conn, const TrainTicket& found, const TrainTicket& row) {
  std::string id = found.ticket_id.value_or("");
  if (found.deleted_at)
    if (auto r = ticket_store::restore_train_ticket(conn, id); !r) return std::unexpected(r.error());
  if (auto r = ticket_store::update_train_ticket(conn, id, row); !r) return std::unexpected(r.error());
  return SavedTrain{id, false, std::nullopt};
}

// The earlier ticket's row keeps what it holds and takes from the new
// reading only what it lacks; a row of a ticket the user deleted stays
// deleted.
std::expected<SavedTrain, std::string> fill_found(Connection& conn, const TrainTicket& found, const TrainTicket& row,
                                                  const archive_record_service::CopiedTicket& kept) {
  const std::string id = found.ticket_id.value_or("");
  if (found.deleted_at && !kept.deleted)
    if (auto r = ticket_store::restore_train_ticket(conn, id); !r) return std::unexpected(r.error());
  if (auto r = archive_record_service::fill_missing_columns(
          conn, "train_tickets", "ticket_id", id,
          {{"passenger_name", row.passenger_name}, {"train_number", row.train_number},
           {"departure_station", row.departure_station}, {"arrival_station", row.arrival_station},
           {"departure_date", row.departure_date}, {"departure_time", row.departure_time},
           {"arrival_time", row.arrival_time}, {"seat_type", row.seat_type}, {"seat_number", row.seat_number},
           {"total_amount", row.total_amount}, {"invoice_code", row.invoice_code},
           {"invoice_number", row.invoice_number}, {"refund_flag", row.refund_flag}});
      !r)
    return std::unexpected(r.error());
  return SavedTrain{id, false, kept};
}

// The new ticket is the earlier one's copy from now on.
std::expected<void, std::string> keep_earlier(Connection& conn, const TrainTicket& row,
                                              const archive_record_service::CopiedTicket& earlier) {
  logger::info(fmt::format("[火车票-归档去重] 与已有票据 {} 判定为同一发票号码，保留较早入库的票据，新导入 {} 记为其副本",
                           earlier.ticket_record_id, row.ticket_record_id));
  return archive_record_service::keep_earlier_ticket(conn, row.ticket_record_id, earlier);
}

// A document stored before stays: the new file of the same invoice (the
// same number and text, or a train row of that number) is the earlier
// ticket's copy, whose row takes what the new reading adds, and the row is
// saved for the new ticket only where no earlier ticket stands for the
// invoice. One transaction: a failed save leaves everything where it was.
std::expected<SavedTrain, std::string> save_train_ticket_with_dedup(const std::string& text, const TrainTicket& row) {
  return archive_record_service::run_store_operation(
      "保存火车票失败: ", [&](Connection& conn) -> std::expected<SavedTrain, std::string> {
        std::optional<archive_record_service::CopiedTicket> kept;
        while (!kept) {
          auto dup = archive_record_service::find_duplicate_ticket_on(conn, text, row.ticket_record_id);
          if (!dup) return std::unexpected(dup.error());
          if (!dup->is_duplicate || !dup->existing_ticket_record_id ||
              *dup->existing_ticket_record_id == row.ticket_record_id)
            break;
          auto earlier =
              archive_record_service::earlier_ticket_of_document(conn, *dup->existing_ticket_record_id,
                                                             row.ticket_record_id, std::nullopt);
          if (!earlier) return std::unexpected(earlier.error());
          if (*earlier) {
            if (auto r = keep_earlier(conn, row, **earlier); !r) return std::unexpected(r.error());
            kept = std::move(*earlier);
            break;
          }
          // A live ticket whose mail is gone stands for nothing: it goes.
          logger::info(fmt::format("[火车票-归档去重] 与已有票据 {} 判定为同一发票号码，其邮件已删除，移除该票据",
                                   *dup->existing_ticket_record_id));
          if (auto d = archive_record_service::cascade_delete_ticket(conn, *dup->existing_ticket_record_id); !d)
            return std::unexpected(d.error());
        }
        // The ticket the row is saved for: the kept one fills its own row.
        TrainTicket own = row;
        if (kept) {
          own.ticket_record_id = kept->ticket_record_id;
          auto mine = ticket_store::get_train_ticket_by_ticket_record_id_including_deleted(conn, own.ticket_record_id);
          if (!mine) return std::unexpected(mine.error());
          if (*mine) return fill_found(conn, **mine, row, *kept);
        }
        if (row.invoice_number && !row.invoice_number->empty()) {
          auto found = db::first_mapped_row(
              conn,
              "SELECT ticket_id, ticket_record_id, passenger_name, train_number, departure_station, arrival_station, "
              "departure_date, departure_time, arrival_time, seat_type, seat_number, total_amount, invoice_code, "
              "invoice_number, refund_flag, deleted_at, created_at FROM train_tickets WHERE COALESCE(invoice_code, '') = "
              "?1 AND invoice_number = ?2",
              ticket_store::map_train_ticket_row, row.invoice_code.value_or(""), *row.invoice_number);
          if (!found) return std::unexpected(found.error());
          if (*found) {
            const TrainTicket& f = **found;
            if (kept) {
              // Another ticket's row of this invoice: the kept ticket (with
              // no row of its own) takes it only where that ticket no longer
              // stands for it.
              auto other = archive_record_service::ticket_standing_for_document(conn, f.ticket_record_id);
              if (!other) return std::unexpected(other.error());
              if (*other) return fill_found(conn, f, row, *kept);
              auto moved = update_found(conn, f, own);
              if (moved) moved->kept = kept;
              return moved;
            }
            auto earlier = archive_record_service::earlier_ticket_of_document(
                conn, f.ticket_record_id, row.ticket_record_id,
                archive_record_service::TypedInvoice{row.invoice_number, row.invoice_code});
            if (!earlier) return std::unexpected(earlier.error());
            if (*earlier) {
              if (auto r = keep_earlier(conn, row, **earlier); !r) return std::unexpected(r.error());
              return fill_found(conn, f, row, **earlier);
            }
            return update_found(conn, f, own);
          }
        }
        const std::string id = util::uuid_v4();
        auto inserted = conn.execute(
            "INSERT INTO train_tickets (ticket_id, ticket_record_id, passenger_name, train_number, departure_station, "
            "arrival_station, departure_date, departure_time, arrival_time, seat_type, seat_number, total_amount, "
            "invoice_code, invoice_number, refund_flag) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
            "?14, ?15)",
            id, own.ticket_record_id, own.passenger_name, own.train_number, own.departure_station, own.arrival_station,
            own.departure_date, own.departure_time, own.arrival_time, own.seat_type, own.seat_number, own.total_amount,
            own.invoice_code, own.invoice_number, own.refund_flag);
        if (inserted) return SavedTrain{id, true, kept};
        if (inserted.error().find("ticket_record_id") == std::string::npos) return std::unexpected(inserted.error());
        auto mine = ticket_store::get_train_ticket_by_ticket_record_id_including_deleted(conn, own.ticket_record_id);
        if (!mine) return std::unexpected(mine.error());
        if (!*mine) return std::unexpected(std::string("ticket_record_id 冲突但无法找到已有记录"));
        if (kept) return fill_found(conn, **mine, row, *kept);
        return update_found(conn, **mine, own);
      });
}

}  // namespace

void save_train_ticket_from_text(TicketFileContext& ctx, const std::string& text) {
  TrainTicket row = parse_train_ticket_text(text, *ctx.ticket_record_id);
  auto saved = on_blocking_worker([text, row] { return save_train_ticket_with_dedup(text, row); });
  if (!saved) {
    logger::error(fmt::format("[火车票] 数据库任务执行失败: {}", saved.error()));
    note_row_failure(ctx, saved.error());
  } else if (!*saved) {
    logger::error(fmt::format("[火车票] 保存失败（含去重）: {}", saved->error()));
    note_row_failure(ctx, saved->error());
  } else {
    logger::info(fmt::format("[火车票] 结构化数据保存成功: train_detail_id={}, is_new={}", (*saved)->ticket_id,
                             (*saved)->is_new));
    if ((*saved)->kept) ctx.copy_of = (*saved)->kept;
  }
}

}  // namespace kvr::archive_pipeline
