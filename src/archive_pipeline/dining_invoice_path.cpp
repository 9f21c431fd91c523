// Dining invoices: fields read by their printed labels from the recognised
// text and one dining_invoices row saved; an invoice stored before under the
// same code and number stays with its ticket where that ticket stands for it
// (the new file its copy, the row filled where it lacks), else it is reused,
// restored and overwritten.
#include "archive_pipeline/path_helpers.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/ticket_paths.h"

#include "archive_record_service/duplicate_tickets.h"
#include "archive_record_service/store_operation.h"
#include "db/rows.h"
#include "logger/logger.h"
#include "ticket_store/dining_invoice_store.h"
#include "util/regex.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::archive_pipeline {
namespace {

using archive_record_service::Connection;
using ticket_store::DiningInvoice;

// Each field is read by its own label pattern, independently of the others, so one missing label
// leaves just that field unset. The address, bank, tax amount, remarks and item fields are not
// read here at all.
DiningInvoice parse_dining_invoice_text(const std::string& text, const std::string& ticket_record_id) {
  DiningInvoice r;
  r.ticket_record_id = ticket_record_id;
  // Code and number matter most: save_dining_invoice looks up the stored invoice by this pair.
  auto key = invoice_key_in_text(text);
  r.invoice_code = std::move(key.code);
  r.invoice_number = std::move(key.number);
  // Either colon form and any of 年, 月, / or - as separators are accepted, with one- or two-digit
  // months and days, so "开票日期：2024年3月5日" yields "2024年3月5日" for dashed_date.
  r.invoice_date = dashed_date(first_capture(text, "开票日期[:：]\\s*(\\d{4}[年/-]\\d{1,2}[月/-]\\d{1,2}[日]?)"));
  // The colon must directly follow the label. "合计：¥1,234.50" captures "1,234.50", and dropping the
  // commas stores "1234.50".
  if (auto a = first_capture(text, "(?:金额|合计)[:：]\\s*[¥￥]?\\s*([\\d,]+\\.?\\d*)")) {
    std::erase(*a, ',');
    r.total_amount = *a;
  }
  // These four captures run to the end of the line, and trimmed then takes off the surrounding
  // blanks.
  r.seller_name = trimmed(first_capture(text, "销售方名称[:：]\\s*([^\\n]+)"));
  r.seller_tax_id = trimmed(first_capture(text, "销售方纳税人识别号[:：]\\s*([^\\n]+)"));
  r.purchaser_name = trimmed(first_capture(text, "购买方名称[:：]\\s*([^\\n]+)"));
  r.purchaser_tax_id = trimmed(first_capture(text, "购买方纳税人识别号[:：]\\s*([^\\n]+)"));
  return r;
}

// is_new is true only after a fresh insert; kept is filled only by keep_earlier, and both updating
// paths leave it empty.
struct SavedDining {
  std::string invoice_id;
  bool is_new = false;
  // The earlier ticket kept for the same invoice: the new file is its copy.
  std::optional<archive_record_service::CopiedTicket> kept;
};

// Serves both a row matched by code and number and a row the ticket already had. A deleted row is
// restored first, and a failed restore returns before anything is overwritten.
std::expected<SavedDining, std::string> update_found(Connection& conn, const DiningInvoice& found,
                                                     const DiningInvoice& row) {
  std::string id = found.invoice_id.value_or("");
  if (found.deleted_at)
    if (auto r = ticket_store::restore_dining_invoice(conn, id); !r) return std::unexpected(r.error());
  if (auto r = ticket_store::update_dining_invoice(conn, id, row); !r) return std::unexpected(r.error());
  return SavedDining{id, false, std::nullopt};
}

// The invoice stored before under the same code and number stays with its
// ticket where that ticket stands for it (live, or deleted by the user):
// the new ticket goes, its file that ticket's copy, and the stored row takes
// from the new reading only what it lacks.
std::expected<std::optional<SavedDining>, std::string> keep_earlier(Connection& conn, const DiningInvoice& found,
                                                                    const DiningInvoice& row) {
  auto earlier = archive_record_service::earlier_ticket_of_document(
      conn, found.ticket_record_id, row.ticket_record_id,
      archive_record_service::TypedInvoice{row.invoice_number, row.invoice_code});
  if (!earlier) return std::unexpected(earlier.error());
  // An empty optional is not an error: it tells the caller to reuse the row through update_found.
  // That also covers a deleted row whose ticket is still live, because only update_found restores
  // it. If row and ticket are both deleted, the earlier ticket is kept and no restore is asked for
  // here.
  if (!*earlier || (found.deleted_at && !(*earlier)->deleted)) return std::optional<SavedDining>{};
  logger::info(fmt::format("[餐饮发票] 与已有票据 {} 是同一张发票，保留较早入库的票据，新导入 {} 记为其副本",
                           found.ticket_record_id, row.ticket_record_id));
  if (auto r = archive_record_service::keep_earlier_ticket(conn, row.ticket_record_id, **earlier); !r)
    return std::unexpected(r.error());
  const std::string id = found.invoice_id.value_or("");
  // ticket_record_id, invoice_code and invoice_number are left out of the list: the row stays with
  // its earlier ticket, and the lookup has already matched the other two.
  if (auto r = archive_record_service::fill_missing_columns(
          conn, "dining_invoices", "invoice_id", id,
          {{"invoice_type", row.invoice_type}, {"invoice_date", row.invoice_date},
           {"purchaser_name", row.purchaser_name}, {"purchaser_tax_id", row.purchaser_tax_id},
           {"purchaser_address_phone", row.purchaser_address_phone},
           {"purchaser_bank_account", row.purchaser_bank_account}, {"seller_name", row.seller_name},
           {"seller_tax_id", row.seller_tax_id}, {"seller_address_phone", row.seller_address_phone},
           {"seller_bank_account", row.seller_bank_account}, {"total_amount", row.total_amount},
           {"total_amount_cn", row.total_amount_cn}, {"subtotal_amount", row.subtotal_amount},
           {"tax_amount", row.tax_amount}, {"remarks", row.remarks}, {"items_json", row.items_json}});
      !r)
    return std::unexpected(r.error());
  return std::optional<SavedDining>(SavedDining{id, false, std::move(*earlier)});
}

// The order is keep the earlier ticket, else overwrite the matching row, else insert, else
// overwrite the row this ticket already has.
std::expected<SavedDining, std::string> save_dining_invoice(const DiningInvoice& row) {
  return archive_record_service::run_store_operation(
      "保存餐饮发票失败: ", [&](Connection& conn) -> std::expected<SavedDining, std::string> {
        // COALESCE lets an invoice without a code match a stored NULL or empty code. The query
        // does not filter on deleted_at, so deleted rows are found too. A stored NULL number never
        // equals the bound value, so such rows are not matched.
        auto found = db::first_mapped_row(
            conn, "SELECT * FROM dining_invoices WHERE COALESCE(invoice_code, '') = ?1 AND invoice_number = ?2",
            db::map_dining_invoice_row, row.invoice_code.value_or(""), row.invoice_number.value_or(""));
        if (!found) return std::unexpected(found.error());
        if (*found) {
          auto kept = keep_earlier(conn, **found, row);
          if (!kept) return std::unexpected(kept.error());
          if (*kept) return std::move(**kept);
          return update_found(conn, **found, row);
        }
        const std::string id = util::uuid_v4();
        auto inserted = conn.execute(
            "INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_type, invoice_code, invoice_number, "
            "invoice_date, purchaser_name, purchaser_tax_id, purchaser_address_phone, purchaser_bank_account, "
            "seller_name, seller_tax_id, seller_address_phone, seller_bank_account, total_amount, total_amount_cn, "
            "subtotal_amount, tax_amount, remarks, items_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
            "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)",
            id, row.ticket_record_id, row.invoice_type, row.invoice_code, row.invoice_number, row.invoice_date,
            row.purchaser_name, row.purchaser_tax_id, row.purchaser_address_phone, row.purchaser_bank_account,
            row.seller_name, row.seller_tax_id, row.seller_address_phone, row.seller_bank_account, row.total_amount,
            row.total_amount_cn, row.subtotal_amount, row.tax_amount, row.remarks, row.items_json);
        if (inserted) return SavedDining{id, true, std::nullopt};
        // The ticket may already have a row under another code or number. If it was stored with
        // number 123 and now reads 124, the lookup misses and the insert conflicts on
        // ticket_record_id. The column name in the error text identifies that case; other errors
        // are returned unchanged.
        if (inserted.error().find("ticket_record_id") == std::string::npos) return std::unexpected(inserted.error());
        // Deleted rows are included because they still occupy the ticket's id.
        auto own = db::get_dining_invoice_by_ticket_record_id_including_deleted(conn, row.ticket_record_id);
        if (!own) return std::unexpected(own.error());
        if (!*own) return std::unexpected(std::string("ticket_record_id 冲突但无法找到已有记录"));
        return update_found(conn, **own, row);
      });
}

}  // namespace

// ctx.ticket_record_id must be set before this call. Nothing is returned: a failure is noted on
// ctx, and a kept earlier ticket reaches later steps through ctx.copy_of.
void save_dining_invoice_from_text(TicketFileContext& ctx, const std::string& text) {
  DiningInvoice row = parse_dining_invoice_text(text, *ctx.ticket_record_id);
  // The lambda holds its own copy of the row. The result is nested: the outer error is the
  // worker's, the inner one the store's, so the outer must be checked before it is dereferenced.
  auto saved = on_blocking_worker([row] { return save_dining_invoice(row); });
  const std::optional<std::string> failed = !saved    ? std::optional(saved.error())
                                            : !*saved ? std::optional(saved->error())
                                                      : std::nullopt;
  if (failed) {
    logger::error(fmt::format("[餐饮发票] 结构化数据保存失败: {}", *failed));
    note_row_failure(ctx, *failed);
  } else {
    logger::info(fmt::format("[餐饮发票] 结构化数据保存成功: invoice_id={}, is_new={}", (*saved)->invoice_id,
                             (*saved)->is_new));
    // copy_of is left as it was when the invoice was inserted or overwritten.
    if ((*saved)->kept) ctx.copy_of = (*saved)->kept;
  }
}

}  // namespace kvr::archive_pipeline
