/*
 * Turns one ticket into texts for embedding, choosing the wording by its kind string. Hotel,
 * flight and ride-hailing kinds are summarised from the typed facts passed in, while train,
 * catering and toll kinds are summarised by scanning the OCR text for labelled lines. Each kind
 * falls back to the ticket name when its source is absent, and the known kinds add the whole OCR
 * text as a further document when there is one.
 */
#include "ai/document.h"

#include "util/text.h"

#include <fmt/format.h>

namespace kvr::ai {
namespace {

// The returned view borrows from the Fact, so the Fact must outlive the format call that uses it.
std::string_view f(const Fact& v) { return v ? std::string_view(*v) : std::string_view("未知"); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "，";
    out += parts[i];
  }
  return out;
}

// Yields at least one line, even for empty text, and a trailing newline adds an empty last one:
// "a\r\nb\n" gives "a", "b" and "". The lines are views into `text` and must not outlive it.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(util::text::trim(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The rest of `line` after whichever of `labels` it begins with.
std::optional<std::string_view> after_label(std::string_view line, std::initializer_list<std::string_view> labels) {
  // A label with nothing after it gives an empty view, not nullopt, so callers can tell a blank
  // value from a missing label and decide for themselves whether to keep it.
  for (auto l : labels)
    if (line.starts_with(l)) return util::text::trim(line.substr(l.size()));
  return std::nullopt;
}

// Fields start as 未知 and are overwritten as their labels turn up, so a later line with the same
// label wins. Labels count only at the start of a line, except the fare, which is searched for
// anywhere in it.
std::string train_summary(std::string_view ocr) {
  std::string passenger = "未知", from = "未知", to = "未知", number = "未知", date = "未知", amount = "未知";
  for (auto line : text_lines(ocr)) {
    if (auto v = after_label(line, {"乘客姓名:"})) passenger = *v;
    else if (auto v2 = after_label(line, {"出发站:"})) from = *v2;
    else if (auto v3 = after_label(line, {"到达站:"})) to = *v3;
    else if (auto v4 = after_label(line, {"车次:"})) number = *v4;
    else if (auto v5 = after_label(line, {"日期:"})) date = *v5;
    else if (line.find("车票金额:") != std::string_view::npos && line.find("￥") != std::string_view::npos) {
      // Skips the whole multi-byte ￥ and cuts at 元, because the summary adds its own 元:
      // "车票金额:￥553.50元" gives "553.50". Without a 元, find returns npos and the rest of the line is
      // taken.
      std::string_view rest = line.substr(line.find("￥") + std::string_view("￥").size());
      amount = std::string(util::text::trim(rest.substr(0, rest.find("元"))));
    }
  }
  return fmt::format("火车票，乘客：{}，出发站：{}，到达站：{}，车次：{}，出发日期：{}，金额：{}元", passenger, from, to,
                     number, date, amount);
}

std::string catering_summary(std::string_view ocr) {
  std::string date = "未知", amount = "未知";
  for (auto line : text_lines(ocr)) {
    if (auto v = after_label(line, {"开票日期:"})) {
      date = *v;
    } else if (auto v2 = after_label(line, {"总金额:", "合计金额:"}); v2 && !v2->empty()) {
      // Either total label may set the amount and the last non-empty one wins; a blank total keeps
      // the value found before it.
      amount = *v2;
    }
  }
  return fmt::format("餐饮发票，开票日期：{}，金额：{}元", date, amount);
}

std::string toll_summary(std::string_view ocr) {
  std::string seller = "未知", date = "未知", amount = "未知", entry = "未知", exit = "未知";
  auto set = [](std::string& field, std::optional<std::string_view> v) {
    // Blank values are ignored, so an empty label line cannot erase 未知 or an earlier value.
    if (v && !v->empty()) field = *v;
  };
  for (auto line : text_lines(ocr)) {
    if (auto v = after_label(line, {"销售方名称:", "销售方名称："})) {
      set(seller, v);
    } else if (auto v2 = after_label(line, {"开票日期:", "开票日期："})) {
      set(date, v2);
    } else if (line.find("价税合计") != std::string_view::npos && line.find("小写") != std::string_view::npos) {
      std::string digits;
      // Collecting starts at 小写 so that digits earlier in the line stay out, and dropping
      // everything but digits and points removes brackets and currency signs: "价税合计（小写）￥25.50"
      // gives "25.50".
      for (char c : line.substr(line.find("小写")))
        if ((c >= '0' && c <= '9') || c == '.') digits.push_back(c);
      if (!digits.empty()) amount = digits;
    } else if (auto v3 = after_label(line, {"入口:", "入口："})) {
      set(entry, v3);
    } else if (auto v4 = after_label(line, {"出口:", "出口："})) {
      set(exit, v4);
    }
  }
  return fmt::format("路桥费发票，销售方：{}，开票日期：{}，金额：{}元，入口：{}，出口：{}", seller, date, amount, entry, exit);
}

}  // namespace

TicketDocument make_ticket_document(std::string_view id, std::string_view doc_type, std::string content) {
  // The initialisers follow the member order of TicketDocument, with content before doc_type,
  // unlike the parameters. All three are strings, so a swap would still compile.
  return TicketDocument{std::string(id), std::move(content), std::string(doc_type)};
}

// `kind` is compared exactly and only the facts of the matching kind are read. Every branch adds a
// summary or a name-only document before any OCR one, which is what keeps the result from being
// empty.
std::vector<TicketDocument> build_ticket_documents(std::string_view id, std::string_view kind, std::string_view name,
                                                   const std::optional<std::string>& ocr, const TicketFacts& facts) {
  std::vector<TicketDocument> docs;
  auto add = [&](std::string_view key, std::string content) { docs.push_back(make_ticket_document(id, key, std::move(content))); };
  // Tests presence, not content: an empty OCR string still produces a document holding just the
  // label.
  auto add_ocr = [&](std::string_view key, std::string_view label) {
    if (ocr) add(key, fmt::format("{}OCR：{}", label, *ocr));
  };
  if (kind == "hotel_invoice") {
    std::vector<std::string> parts = {"酒店发票"};
    if (const auto& h = facts.hotel_invoice) {
      parts.push_back(fmt::format("酒店名称：{}", f(h->hotel_name)));
      parts.push_back(fmt::format("开票日期：{}", f(h->invoice_date)));
      parts.push_back(fmt::format("总金额：{}元", f(h->total_amount)));
      parts.push_back(fmt::format("购买方：{}", f(h->purchaser_name)));
    } else {
      parts.push_back(fmt::format("票据名称：{}", name));
    }
    add("hotel_invoice_summary", join(parts));
    add_ocr("hotel_invoice_ocr", "酒店发票");
  } else if (kind == "hotel_folio") {
    std::vector<std::string> parts = {"酒店水单"};
    if (const auto& h = facts.hotel_folio) {
      parts.push_back(fmt::format("酒店名称：{}", f(h->hotel_name)));
      parts.push_back(fmt::format("客人姓名：{}", f(h->guest_name)));
      parts.push_back(fmt::format("入住日期：{}", f(h->check_in_date)));
      parts.push_back(fmt::format("离店日期：{}", f(h->check_out_date)));
      parts.push_back(fmt::format("房号：{}", f(h->room_number)));
      parts.push_back(fmt::format("总金额：{}元", f(h->total_amount)));
    } else {
      parts.push_back(fmt::format("票据名称：{}", name));
    }
    add("hotel_folio_summary", join(parts));
    add_ocr("hotel_folio_ocr", "酒店水单");
  } else if (kind == "flight_ticket") {
    std::vector<std::string> parts = {"机票"};
    if (const auto& t = facts.flight) {
      parts.push_back(fmt::format("航空公司：{}{}", f(t->airline), f(t->flight_number)));
      parts.push_back(fmt::format("航线：{}→{}", f(t->origin), f(t->destination)));
      parts.push_back(fmt::format("出发日期：{}", f(t->departure_date)));
      parts.push_back(fmt::format("乘客：{}", f(t->passenger_name)));
      parts.push_back(fmt::format("金额：{}元", f(t->total_amount)));
      // The issuing unit is left out when absent or blank, whereas the other flight facts show 未知
      // when absent.
      if (t->description && !util::text::trim(*t->description).empty())
        parts.push_back(fmt::format("填开单位：{}", util::text::trim(*t->description)));
    } else {
      parts.push_back(fmt::format("票据名称：{}", name));
    }
    add("flight_ticket_summary", join(parts));
    add_ocr("flight_ticket_ocr", "机票");
  } else if (kind == "ride_hailing") {
    // Itinerary and invoice are independent, so a ticket with both facts and OCR text yields three
    // documents; the name-only one appears only when neither fact is set.
    if (const auto& i = facts.ride_itinerary) {
      add("ride_hailing_itinerary_summary",
          fmt::format("网约车行程单，平台：{}，车型：{}，上车时间：{}，城市：{}，路线：{}→{}，里程：{}公里，金额：{}元",
                      f(i->platform), f(i->car_type), f(i->order_time), f(i->city), f(i->departure),
                      f(i->destination), f(i->distance), f(i->total_amount)));
    }
    if (const auto& v = facts.ride_invoice) {
      add("ride_hailing_invoice_summary", fmt::format("网约车发票，销售方：{}，开票日期：{}，总金额：{}元",
                                                      f(v->seller_name), f(v->invoice_date), f(v->total_amount)));
    }
    if (!facts.ride_itinerary && !facts.ride_invoice) add("ride_hailing", fmt::format("网约车票据：{}", name));
    add_ocr("ride_hailing_ocr", "网约车");
  } else if (kind == "train_ticket") {
    // TicketFacts has no train member, so the OCR text is the only source of fields. Without it
    // the document type is the bare "train_ticket", with no "_summary" suffix.
    if (ocr) {
      add("train_ticket_summary", train_summary(*ocr));
      add_ocr("train_ticket_ocr", "火车票");
    } else {
      add("train_ticket", fmt::format("火车票：{}", name));
    }
  } else if (kind == "catering") {
    if (ocr) {
      add("catering_summary", catering_summary(*ocr));
      add_ocr("catering_ocr", "餐饮发票");
    } else {
      add("catering", fmt::format("餐饮发票：{}", name));
    }
  } else if (kind == "toll_invoice") {
    if (ocr) {
      add("toll_invoice_summary", toll_summary(*ocr));
      add_ocr("toll_invoice_ocr", "路桥费");
    } else {
      add("toll_invoice", fmt::format("路桥费发票：{}", name));
    }
  } else {
    // An unknown kind becomes the document type as it stands, and its OCR text is not used.
    add(kind, fmt::format("票据：{}", name));
  }
  return docs;
}

}  // namespace kvr::ai
