// The frame of the extraction stage: order of the files, the ticket record,
// routing by type, the general OCR route, and the common tail that writes
// the outcome back onto the ticket row.
#include "archive_pipeline/extraction_stage.h"

#include "archive_pipeline/path_helpers.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/ticket_paths.h"
#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/duplicate_tickets.h"
#include "archive_record_service/ticket_copies.h"
#include "attachment_downloader/archive_extract.h"
#include "cloud_ocr_config/cloud_ocr_config.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "lib/scan_log.h"
#include "logger/logger.h"
#include "pdf_extractor/pdf_text.h"
#include "ticket_classifier/document_text.h"
#include "ticket_classifier/file_kind.h"
#include "util/sqlite.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kvr::archive_pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StageFile {
  fs::path path;
  PendingTicketFile pending;
  std::string file_name;
  TicketType type = TicketType::Other;
};

std::string last_component(const fs::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return "unknown.pdf";
  return util::utf8::to_valid(name.string());
}

TicketType type_of_mail(EmailType t) {
  switch (t) {
    case EmailType::HotelInvoice: return TicketType::HotelInvoice;
    case EmailType::HotelFolio: return TicketType::HotelFolio;
    case EmailType::DiningInvoice: return TicketType::DiningInvoice;
    case EmailType::RideHailing: return TicketType::RideHailingInvoice;
    case EmailType::TrainTicket: return TicketType::TrainTicket;
    case EmailType::FlightTicket:
    case EmailType::Itinerary: return TicketType::FlightItinerary;
    default: return TicketType::Other;
  }
}

// The file's type: what a download's offered name or text told, else its
// name (the original name of a copied file), the ride-hailing name test for
// ride-hailing mails, else its mail's category.
TicketType decide_type(const StageFile& f, bool log) {
  if (f.pending.told_kind) return static_cast<TicketType>(*f.pending.told_kind);
  const std::string& name = f.pending.original_name ? *f.pending.original_name : f.file_name;
  auto type = static_cast<TicketType>(std::min<int>(ticket_classifier::classify_ticket_type_by_filename(name), 9));
  if (f.pending.email_type == EmailType::RideHailing)
    if (auto r = ticket_classifier::classify_invoice_or_itinerary_name(name)) {
      type = static_cast<TicketType>(*r);
      if (log)
        logger::info(fmt::format("[网约车附件分类] 文件名 '{}' 推断为 {}", name, baidu_ocr::ticket_type_name(type)));
    }
  if (type == TicketType::Other) type = type_of_mail(f.pending.email_type);
  return type;
}

}  // namespace

std::string_view ticket_kind_of_file(const fs::path& path, EmailType email_type,
                                     std::optional<ticket_classifier::TicketFileKind> told_kind) {
  StageFile f{path, PendingTicketFile{"", email_type, std::nullopt, told_kind}, last_component(path), TicketType::Other};
  return ticket_type_display_name(decide_type(f, false));
}

namespace {

// Where the copied ticket's kind came from a name (or it is 其他票据) and
// its own file's text tells the kind this file takes, the ticket is read
// again from its file as that kind, as a first arrival of it would be: the
// context becomes the ticket's (its mail, its file), so that the correction
// stays when this file's run goes.
bool read_copied_ticket_again(TicketFileContext& ctx, const archive_record_service::CopiedTicket& copy) {
  if (copy.deleted || copy.manually_edited || copy.ticket_type == ctx.type_display_name) return false;
  auto bytes = lib::read_whole_file(copy.local_path);
  if (!bytes || !bytes->starts_with("%PDF")) return false;
  auto text = pdf_extractor::pdf_plain_text(*bytes);
  if (!text) return false;
  auto kind = archive_record_service::kind_to_read_copied_ticket_as(copy, ctx.type_display_name,
                                                                    ticket_classifier::document_kind_in_text(*text));
  if (!kind) return false;
  logger::info(fmt::format("[票据明细] 票据 {} 的类型 {} 与其文件内容不符，按文件内容重新读取为 {}: {}",
                           copy.ticket_record_id, copy.ticket_type, *kind, copy.local_path));
  ctx.ticket_record_id = copy.ticket_record_id;
  ctx.email_record_id = copy.email_record_id;
  ctx.local_path = fs::path(copy.local_path);
  ctx.file_name = last_component(ctx.local_path);
  return true;
}

std::optional<TicketType> ticket_type_of_display_name(std::string_view name) {
  for (int t = 0; t <= static_cast<int>(TicketType::Other); ++t)
    if (ticket_type_display_name(static_cast<TicketType>(t)) == name) return static_cast<TicketType>(t);
  return std::nullopt;
}

int priority(TicketType t) {
  if (t == TicketType::HotelInvoice) return 0;
  if (t == TicketType::HotelFolio) return 1;
  return 2;
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF);
}

struct TextCounts {
  std::size_t chars = 0;
  std::size_t cjk = 0;
  std::size_t latin_words = 0;
};

TextCounts count_text(std::string_view text) {
  TextCounts c;
  bool in_word = false;
  bool word_has_latin = false;
  auto end_word = [&] {
    if (in_word && word_has_latin) ++c.latin_words;
    in_word = false;
    word_has_latin = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = util::utf8::decode(text, i).value_or(util::utf8::kReplacement);
    ++c.chars;
    if (is_cjk(cp)) ++c.cjk;
    if (util::text::is_white_space(cp)) {
      end_word();
      continue;
    }
    in_word = true;
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) word_has_latin = true;
  }
  end_word();
  return c;
}

std::string_view language_of(const TextCounts& c) {
  if (c.cjk > 0 && c.latin_words == 0) return "中文";
  if (c.cjk > 0) return "中英双语";
  if (c.latin_words > 0) return "英文";
  return "未知";
}

ExtractionOutcome general_ocr_route(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr) {
  auto text = baidu_ocr::baidu_ocr_recognize_file(ocr, ctx.local_path, ctx.ticket_type);
  if (!text) return ExtractionOutcome::failure(text.error());
  return ExtractionOutcome::success(std::move(*text), "baidu-ocr");
}

ExtractionOutcome route(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr, bool ocr_available) {
  const std::string& name = ctx.file_name;
  switch (ctx.ticket_type) {
    case TicketType::HotelInvoice:
      logger::info(fmt::format("[PDF提取] 文件: {} 使用百度OCR增值税发票识别 (酒店发票)", name));
      ctx.content = read_file_bytes(ctx.local_path);
      return run_hotel_invoice_path(ctx, ocr);
    case TicketType::HotelFolio:
      logger::info(fmt::format("[PDF提取] 文件: {} 使用 pdfsift 库提取 (酒店水单)", name));
      return run_hotel_folio_path(ctx, ocr);
    case TicketType::RideHailingInvoice:
      logger::info(fmt::format("[PDF提取] 文件: {} 使用百度OCR增值税发票识别 (网约车发票)", name));
      ctx.content = read_file_bytes(ctx.local_path);
      return run_ride_invoice_path(ctx, ocr);
    case TicketType::RideHailingItinerary:
      logger::info(fmt::format("[PDF提取] 文件: {} 使用本地PDF解析器提取 (网约车行程单)", name));
      return run_ride_itinerary_path(ctx, ocr);
    case TicketType::FlightItinerary: {
      logger::info(fmt::format("[PDF提取] 文件: {} 机票归档（格式路由）", name));
      std::string error;
      std::ifstream probe(ctx.local_path, std::ios::binary);
      if (!probe) {
        error = std::error_code(errno, std::generic_category()).message();
        return ExtractionOutcome::failure(fmt::format("读取机票 PDF 失败: {}", error));
      }
      ctx.content = read_file_bytes(ctx.local_path);
      return run_flight_path(ctx, ocr, ocr_available);
    }
    case TicketType::Other:
      logger::info(fmt::format("[PDF提取] 文件: {} 其他票据：优先尝试增值税发票 OCR", name));
      ctx.content = read_file_bytes(ctx.local_path);
      return run_other_ticket_path(ctx, ocr);
    default:
      logger::info(fmt::format("[PDF提取] 文件: {} 使用百度OCR提取 ({})", name, ctx.type_display_name));
      return general_ocr_route(ctx, ocr);
  }
}

// A ticket file larger than any real ticket (what an archive bomb leaves
// behind) is never read: the readers below take files whole, some twice.
std::optional<std::string> oversized_ticket(const fs::path& path) {
  const std::uint64_t cap = attachment_downloader::unpack_limits().max_file_bytes;
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec || size <= cap) return std::nullopt;
  return oversized_ticket_text(size, cap);
}

void stage_log(const lib::AppHandlePtr& app, const std::string& server, std::string_view message,
               std::string_view type, std::optional<std::uint32_t> email_count, std::uint32_t progress) {
  lib::emit_scan_log(app, message, type, server, email_count, progress, server);
}

}  // namespace

void note_row_failure(TicketFileContext& ctx, const std::string& error) {
  if (ctx.store_error) return;
  if (util::sqlite::names_storage_failure(error) || lib::names_write_failure(error)) ctx.store_error = error;
}

std::string oversized_ticket_text(std::uint64_t size, std::uint64_t cap) {
  return fmt::format("票据文件过大（{} 字节，上限 {} 字节），未读取其内容", size, cap);
}

std::string_view ticket_type_display_name(TicketType type) {
  switch (type) {
    case TicketType::HotelInvoice: return "酒店发票";
    case TicketType::HotelFolio: return "酒店水单";
    case TicketType::DiningInvoice: return "餐饮发票";
    case TicketType::RideHailingInvoice: return "网约车发票";
    case TicketType::RideHailingItinerary: return "网约车行程单";
    case TicketType::TaxiReceipt: return "出租车票";
    case TicketType::TrainTicket: return "火车票";
    case TicketType::FlightItinerary: return "飞机行程单";
    case TicketType::TollInvoice: return "路桥费发票";
    case TicketType::Other: break;
  }
  return "其他票据";
}

StageOutcome process_server_ticket_files(const lib::AppHandlePtr& app, const std::string& server_name,
                                         PendingFiles files, std::uint32_t server_position,
                                         std::uint32_t server_count) {
  StageOutcome out;
  std::vector<std::string>& ids = out.ticket_ids;
  if (files.empty()) return out;
  // A ticket row not written leaves its mail to be archived again.
  auto unstored = [&](const std::string& email_record_id, const std::string& cause) {
    out.unstored_mails.insert(email_record_id);
    if (!out.write_error) out.write_error = cause;
  };
  std::vector<StageFile> list;
  for (auto& [path, pending] : files) {
    StageFile f{path, std::move(pending), last_component(path), TicketType::Other};
    f.type = decide_type(f, false);
    list.push_back(std::move(f));
  }
  // Hotel invoices first, then folios (the folios link to the invoices'
  // stays), then the rest; path order within each group.
  std::stable_sort(list.begin(), list.end(), [](const StageFile& a, const StageFile& b) {
    if (priority(a.type) != priority(b.type)) return priority(a.type) < priority(b.type);
    return a.path < b.path;
  });
  const std::size_t n = list.size();
  stage_log(app, server_name,
            fmt::format("[服务器 {}/{}] 开始提取 {} 个PDF文件内容...", server_position, server_count, n), "info",
            std::nullopt, 90);

  // A stored ticket is never missed by the copy check for want of its keys:
  // the fill of older tickets' keys that the program's start began ends first.
  if (std::any_of(list.begin(), list.end(), [](const StageFile& f) { return !f.pending.original_name; }))
    archive_record_service::wait_for_ticket_file_digest_fill([&](const std::string& line) {
      logger::info("[票据明细] " + line);
      stage_log(app, server_name, line, "info", std::nullopt, 90);
    });

  const auto config = cloud_ocr_config::ocr_runtime_config_snapshot();
  auto settings = baidu_ocr::default_ocr_settings();
  // Switched off in the cloud means no document leaves the machine.
  settings.enabled = config.enabled;
  baidu_ocr::BaiduOcrClient ocr(config.api_key, config.secret_key, settings);
  const bool ocr_available = cloud_ocr_config::is_ocr_runtime_configured(config);
  if (!ocr_available)
    stage_log(app, server_name,
              fmt::format("⚠ {}：仍将登记附件并尝试本地 PDF 解析；需百度 OCR 的票据类型请在 Admin「系统配置 → 智能归档 · "
                          "百度 OCR」中配置后重新连接云端并归档。",
                          config.enabled ? baidu_ocr::kOcrNotConfiguredText : baidu_ocr::kOcrDisabledText),
              "warning", std::nullopt, 90);
  const float step = 10.0f / static_cast<float>(n);

  for (std::size_t p = 0; p < n; ++p) {
    const StageFile& f = list[p];
    TicketFileContext ctx;
    ctx.position = p;
    ctx.total = n;
    ctx.local_path = f.path;
    ctx.email_record_id = f.pending.email_record_id;
    ctx.file_name = f.file_name;
    float raw = 90.0f + static_cast<float>(p + 1) * step;
    ctx.progress = std::min<std::uint32_t>(99, static_cast<std::uint32_t>(raw));
    ctx.ticket_type = decide_type(f, true);
    ctx.type_display_name = std::string(ticket_type_display_name(ctx.ticket_type));

    auto oversized = oversized_ticket(ctx.local_path);
    const std::string path_text = lib::path_to_text(ctx.local_path);
    // What the ticket keeps of its file, so that the same document re-sent
    // in another mail is known by its index.
    const auto keys = oversized ? archive_record_service::TicketFileKeys{}
                                : archive_record_service::ticket_file_keys(ctx.local_path, ctx.type_display_name);
    const auto tell_copy = [&](const archive_record_service::CopiedTicket& copy) {
      const std::string text =
          copy.deleted ? fmt::format("  文件与其他邮件中已删除的票据 {} 是同一份票据，不再新增: {}", copy.local_path,
                                     ctx.file_name)
                       : fmt::format("  文件与其他邮件的票据 {} 是同一份票据，记为该票据的副本，不再新增: {}",
                                     copy.local_path, ctx.file_name);
      logger::info("[票据明细]" + text);
      stage_log(app, server_name, text, "info", std::nullopt, ctx.progress);
    };
    // The copied ticket read again as the kind its file's text tells (its
    // kind came from a name): the type it had, and the mail of this file.
    std::optional<std::string> read_again_from;
    const std::string copy_mail = ctx.email_record_id;
    // A file the user imports is meant anew; any other file that is another
    // mail's ticket becomes this mail's copy of it, not a second ticket.
    if (!f.pending.original_name) {
      auto copy = archive_record_service::record_copy_of_another_mails_ticket(
          ctx.email_record_id, path_text, ctx.file_name, ctx.type_display_name, keys);
      if (!copy) {
        logger::error(fmt::format("[票据明细] {}", copy.error()));
        unstored(ctx.email_record_id, copy.error());
        continue;
      }
      if (*copy) {
        tell_copy(**copy);
        if (!read_copied_ticket_again(ctx, **copy)) continue;
        read_again_from = (*copy)->ticket_type;
      }
    }
    if (!read_again_from) {
      std::string kept_type;
      // A file the user imports is meant anew: only its own path or name
      // stands for a ticket the user deleted.
      auto saved = archive_record_service::save_archive_ticket(
          ctx.email_record_id, ctx.file_name, ctx.type_display_name, path_text,
          f.pending.original_name ? archive_record_service::FileRules::PathAndName
                                  : archive_record_service::FileRules::All,
          f.pending.told_kind.has_value(), keys, &kept_type);
      if (saved && !*saved) {
        // The mail's ticket of this file was deleted by the user: that part of
        // the mail is done, and nothing of it comes back.
        logger::info(fmt::format("[票据明细] 票据已被删除，不再恢复: {}", ctx.file_name));
        continue;
      }
      if (saved) {
        ids.push_back(**saved);
        ctx.ticket_record_id = **saved;
        // A ticket read before as another kind (its own text's, or the
        // user's) is read as that kind again.
        if (auto kept = ticket_type_of_display_name(kept_type); kept && kept_type != ctx.type_display_name) {
          ctx.ticket_type = *kept;
          ctx.type_display_name = kept_type;
        }
      } else {
        logger::error(fmt::format("[票据明细] 创建票据明细记录失败: {}", saved.error()));
        unstored(ctx.email_record_id, saved.error());
      }
    }
    stage_log(app, server_name, fmt::format("📄 [{}/{}] 提取PDF: {} ({})", p + 1, n, ctx.file_name, ctx.type_display_name),
              "info", static_cast<std::uint32_t>(p + 1), ctx.progress);
    logger::debug(fmt::format("[PDF提取] 开始提取第 {}/{} 个PDF: {} (类型: {})", p + 1, n, ctx.file_name,
                              baidu_ocr::ticket_type_name(ctx.ticket_type)));

    (void)ocr.take_passing_failure();  // an earlier file's
    ExtractionOutcome outcome = oversized ? ExtractionOutcome::failure(*oversized) : route(ctx, ocr, ocr_available);
    ctx.content.clear();
    if (read_again_from) {
      // The copied ticket keeps its kind and its reading where its file
      // cannot be read as the other: the copy's mail tries it again when the
      // service could not answer.
      if (!outcome.ok || ctx.store_error) {
        logger::warn(fmt::format("[票据明细] 票据 {} 未能按 {} 重新读取，保留原类型 {}: {}", *ctx.ticket_record_id,
                                 ctx.type_display_name, *read_again_from,
                                 outcome.ok ? ctx.store_error.value_or("") : outcome.error));
        if (ctx.store_error)
          unstored(copy_mail, *ctx.store_error);
        else if (ocr.take_passing_failure())
          out.unread_mails.insert(copy_mail);
        continue;
      }
      ctx.type_correction = TypeCorrection{*read_again_from, "同一文件的内容"};
      ids.push_back(*ctx.ticket_record_id);
    }
    derive_hotel_name_hint(ctx);
    correct_and_name_ticket(ctx, ocr, outcome);
    // A file not read because the service could not answer is read again
    // by the next run; a final answer of the service stays the outcome.
    if (!outcome.ok && ocr.take_passing_failure()) out.unread_mails.insert(ctx.email_record_id);

    if (outcome.ok) {
      const std::string& t = outcome.text;
      auto counts = count_text(t);
      logger::info(fmt::format("[PDF提取成功-{}] 文件: {}, 类型: {}, 字符: {}, 中文: {}, 英文: {}", outcome.method,
                               ctx.file_name, ctx.type_display_name, counts.chars, counts.cjk, counts.latin_words));
      logger::info(fmt::format("[PDF提取详细内容-{}] 文件: {}\n========== 开始 ==========\n{}\n========== 结束 ==========",
                               outcome.method, ctx.file_name, t));
      std::string preview =
          counts.chars <= 50 ? t : std::string(util::text::substr_chars(t, 0, 50)) + "...";
      stage_log(app, server_name,
                fmt::format("  ✓ PDF提取成功 ({}): {} 字符, {} | 预览: {}", outcome.method, counts.chars,
                            language_of(counts), preview),
                "success", std::nullopt, ctx.progress);
      if (ctx.ticket_record_id) {
        if (ctx.ticket_type == TicketType::TrainTicket) save_train_ticket_from_text(ctx, t);
        if (ctx.ticket_type == TicketType::DiningInvoice) save_dining_invoice_from_text(ctx, t);
      }
      if (ctx.copy_of) {
        // A duplicate check kept the earlier ticket of this document: the
        // ticket made for the file went, and the file is that one's copy.
        std::erase(ids, *ctx.ticket_record_id);
        tell_copy(*ctx.copy_of);
      } else if (ctx.ticket_record_id) {
        // A ticket whose rows are not all stored is not taken as read: the
        // next run reads it again and stores them.
        auto w = ctx.store_error
                     ? archive_record_service::update_archive_ticket_ocr(*ctx.ticket_record_id, "failed", t,
                                                                         ctx.store_error)
                     : archive_record_service::update_archive_ticket_ocr(*ctx.ticket_record_id, "success", t,
                                                                         std::nullopt);
        if (!w) {
          logger::error(fmt::format("[票据明细] 更新OCR结果失败: {}", w.error()));
          unstored(ctx.email_record_id, w.error());
        }
      }
    } else {
      logger::error(fmt::format("[PDF提取失败] 文件: {}, 错误: {}", ctx.file_name, outcome.error));
      stage_log(app, server_name, fmt::format("  ✗ PDF提取失败: {}", outcome.error), "error", std::nullopt,
                ctx.progress);
      if (ctx.ticket_record_id) {
        auto w = archive_record_service::update_archive_ticket_ocr(*ctx.ticket_record_id, "failed", std::nullopt,
                                                                   outcome.error);
        if (!w) {
          logger::error(fmt::format("[票据明细] 更新OCR结果失败: {}", w.error()));
          unstored(ctx.email_record_id, w.error());
        }
      }
    }
    if (ctx.store_error) unstored(ctx.email_record_id, *ctx.store_error);
    logger::debug(fmt::format("[PDF提取-百度OCR] 完成第 {}/{} 个PDF，准备处理下一个", p + 1, n));
    pace(100ms);
  }
  stage_log(app, server_name,
            fmt::format("[服务器 {}/{}] PDF内容提取完成，共处理 {} 个文件", server_position, server_count, n), "success",
            static_cast<std::uint32_t>(n), 99);
  run_hotel_cleanup(app, server_name);
  return out;
}

}  // namespace kvr::archive_pipeline
