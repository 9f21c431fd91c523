/*
 * Builds the stored name of a mail attachment, "<date>-<label>-<id>-<sequence>.<extension>", and
 * takes such names apart again. generate_attachment_file_name works out the parts and
 * compose_mail_file_name joins them; mail_file_sequence and mail_file_name_for_new_id go the other
 * way through mail_name_parts. Both directions share clean_name_part and mail_id_date_part, so a
 * change to either, or to the order of the parts, stops names already on disk from being
 * recognised. saving_name and saving_name_of_file come before this: they give an attachment
 * without a usable name one whose extension is told by its first bytes.
 */
#include "attachment_downloader/attachment_naming.h"

#include "email/mail_dates.h"
#include "lib/data_dir.h"
#include "lib/os_error.h"
#include "lib/private_files.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/file_name.h"
#include "util/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

namespace kvr::attachment_downloader {
namespace {

using logger::Level;

// The words of these three tables are searched for anywhere in a lower-cased name, so Latin ones
// must be written in lower case; a short one such as "fp" also matches inside a longer word.
constexpr std::array<std::string_view, 7> kFolioWords = {"水单", "账单", "folio", "statement", "明细", "details", "receipt"};
constexpr std::array<std::string_view, 5> kRideInvoiceWords = {"发票", "fp", "dzfp", "e-invoice", "electronic_invoice"};
constexpr std::array<std::string_view, 4> kRideItineraryWords = {"行程单", "行程", "itinerary", "trip"};

template <std::size_t N>
bool holds_any(const std::string& lower, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

constexpr std::array<const char*, 5> kDateFormats = {"%a, %d %b %Y %H:%M:%S %z", "%Y-%m-%d %H:%M:%S",
                                                     "%Y/%m/%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%d"};

// `reason` is written only when no date is returned; generate_attachment_file_name takes an empty
// reason as success.
std::optional<email::WrittenDate> read_mail_date(std::string_view text, std::string& reason) {
  if (text == "未知日期") {
    reason = "邮件缺少收件日期信息";
    return std::nullopt;
  }
  if (text.find('T') != std::string_view::npos && text.ends_with('Z')) {
    if (auto t = email::parse_rfc3339(text)) {
      // A UTC time less than an hour old, or in the future, is taken for a default filled in at
      // processing time. At 12:00, 11:30 (1800 seconds) is refused and 11:00 (3600 seconds) is
      // accepted.
      auto age = std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - t->instant).count();
      if (age >= 3600) return t->date;  // 'Z': the written date is the UTC date
      reason = "日期可能是默认值，需要邮件收件日期";
      return std::nullopt;
    }
  }
  // The first format that matches wins. Text ending in 'Z' that parse_rfc3339 refused is tried
  // here too.
  for (const char* f : kDateFormats)
    if (auto d = email::match_date_format(text, f)) return d;
  reason = fmt::format("无法解析邮件日期: {}", text);
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> attachments_directory() {
  auto base = lib::resolve_app_data_dir();
  if (!base) return std::unexpected(base.error());
  // The held check comes before the folder is touched: a non-empty text ends the call as its
  // error, with nothing created.
  if (std::string held = lib::attachments_folder_held_text(*base); !held.empty()) return std::unexpected(held);
  if (auto ec = lib::keep_private_subfolder(*base, "attachments", lib::KeptFolder::may_be_link))
    return std::unexpected(lib::kept_folder_failure(*base, "attachments", ec, "创建附件目录失败: "));
  return *base / "attachments";
}

std::string attachment_type_label(email::EmailType type, std::string_view incoming_name) {
  std::string lower = util::text::to_lower(incoming_name);
  switch (type) {
    case email::EmailType::HotelInvoice: return holds_any(lower, kFolioWords) ? "酒店水单" : "酒店发票";
    case email::EmailType::RideHailing:
      // Invoice words are tried before itinerary words, so a name holding both "发票" and "行程单" is
      // labelled as an invoice. A name with neither gets the plain "网约车".
      if (holds_any(lower, kRideInvoiceWords)) {
        logger::log_lazy(Level::Debug,
                         [&] { return fmt::format("[网约车附件命名] 文件名 '{}' 识别为网约车发票", incoming_name); });
        return "网约车发票";
      }
      if (holds_any(lower, kRideItineraryWords)) {
        logger::log_lazy(Level::Debug,
                         [&] { return fmt::format("[网约车附件命名] 文件名 '{}' 识别为网约车行程单", incoming_name); });
        return "网约车行程单";
      }
      return "网约车";
    default: return std::string(email::email_type_chinese(type));
  }
}

// Separators become '_' and control bytes are dropped, so "a/b\tc" gives "a_bc" and the result
// cannot name another folder. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
std::string clean_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') {
      out += '_';
    } else if (u < 0x20 || u == 0x7F) {
      continue;
    } else {
      out += c;
    }
  }
  return out;
}

std::string incoming_extension(std::string_view incoming_name) {
  // Trailing spaces and dots are no part of the type ("trail.pdf ", "a.pdf."),
  // as a Windows file system drops them too.
  while (!incoming_name.empty() && (incoming_name.back() == ' ' || incoming_name.back() == '.'))
    incoming_name.remove_suffix(1);
  // Unlike archive_extension, a leading dot counts here: ".pdf" gives "pdf". A name without a dot
  // gives an empty extension, and compose_mail_file_name then adds no dot.
  auto dot = incoming_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return clean_name_part(util::text::to_lower(incoming_name.substr(dot + 1)));
}

// `reason_out` may be null, and is left untouched when the mail date can be read.
std::string attachment_date_part(std::string_view mail_date, std::string_view mail_id, std::string* reason_out) {
  std::string reason;
  if (auto d = read_mail_date(mail_date, reason)) return email::compact_date(*d);
  if (reason_out) *reason_out = reason;
  return mail_id_date_part(mail_id);
}

std::string mail_id_date_part(std::string_view mail_id) {
  // Characters, not bytes: a cut inside a character is no longer text.
  const std::string id = clean_name_part(mail_id);
  const std::size_t chars = util::text::char_count(id);
  // The result has eight characters, as many as a compact date has digits: "1234567890" gives
  // "12345678", "42" gives "00000042" and an empty id eight zeros.
  if (chars > 7) return std::string(util::text::substr_chars(id, 0, 8));
  return std::string(8 - chars, '0') + id;
}

std::string compose_mail_file_name(std::string_view date, std::string_view label, std::string_view mail_id,
                                   std::uint64_t sequence, std::string_view extension) {
  // A long mail id gives way first, so date, label and sequence (which keeps
  // two files of one mail apart) survive; a long extension is cut at the end.
  const std::string id = clean_name_part(mail_id);
  // This is the whole name with an empty id, all its hyphens counted. For "20240105", "酒店发票" (12
  // bytes) and sequence 3 it is 24 bytes; ".pdf" adds 4, so the id may take what the limit leaves
  // after 28.
  const std::string fixed = fmt::format("{}-{}--{}", date, label, sequence);
  const std::size_t ext_room = extension.empty() ? 0 : std::min<std::size_t>(extension.size() + 1, 16);
  const std::size_t used = fixed.size() + ext_room;
  // Sizes are unsigned, so the comparison keeps the subtraction from wrapping when the other parts
  // alone fill the limit; the id is then cut to nothing.
  const std::size_t id_room = used < util::kFileSystemNameBytes ? util::kFileSystemNameBytes - used : 0;
  std::string name = fmt::format("{}-{}-{}-{}", date, label, util::text::truncate_bytes(id, id_room), sequence);
  if (!extension.empty()) fmt::format_to(std::back_inserter(name), ".{}", extension);
  // At most 16 bytes were set aside for the dot and extension, so a longer extension can still
  // push the name over the limit.
  return util::shorten_file_name(name);
}

namespace {

// Where the parts of a mail file name of the cleaned id `from` lie: its date
// part's size, where "-<id>-" starts and where the sequence number after it
// starts. None when `name` is not of that form.
struct MailNameParts {
  // In bytes: a date part taken from an id with non-ASCII characters is longer than 8.
  std::size_t date_size = 0;
  // Set when the date part was made from the mail id, so a new id needs a new date part as well.
  bool date_from_id = false;
  std::size_t id_at = 0;
  std::size_t sequence_at = 0;
};
std::optional<MailNameParts> mail_name_parts(std::string_view name, const std::string& from) {
  // "<date>-<label>-<id>-<sequence>...": the date is 8 characters, the label
  // holds no "-<id>-" of a sequence number or UID, so the first such piece
  // after the date is the id; a sequence number follows it.
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  MailNameParts p;
  const std::string id_date = mail_id_date_part(from);
  // The id's own date part is tested first because it can be eight digits too: for id "42",
  // "00000042" would otherwise pass as a real date and stay behind when the id changes.
  if (name.starts_with(id_date + "-")) {  // the mail had no usable date
    p.date_size = id_date.size();
    p.date_from_id = true;
  } else {
    if (name.size() < 8 || !digits(name.substr(0, 8))) return std::nullopt;
    p.date_size = 8;
  }
  const std::string piece = "-" + from + "-";
  // In "20240105-酒店发票-42-3.pdf" with id "42", the piece "-42-" is found at byte 21 and the
  // sequence starts at byte 25. The whole cleaned id must be there, so a name whose id was cut for
  // length gives none.
  const std::size_t at = name.find(piece, p.date_size);
  if (at == std::string_view::npos) return std::nullopt;
  p.id_at = at;
  p.sequence_at = at + piece.size();
  if (p.sequence_at >= name.size() || name[p.sequence_at] < '0' || name[p.sequence_at] > '9') return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::uint64_t> mail_file_sequence(std::string_view name, std::string_view mail_id) {
  const std::string from = clean_name_part(mail_id);
  if (from.empty()) return std::nullopt;
  auto p = mail_name_parts(name, from);
  if (!p) return std::nullopt;
  std::uint64_t n = 0;
  // Reading stops at the first character that is no digit, so "3.pdf" gives 3; mail_name_parts has
  // made sure of at least one digit.
  for (std::size_t i = p->sequence_at; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    // Checked before multiplying, so the sum cannot wrap: 18446744073709551609 is still read,
    // while anything larger gives none.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return n;
}

std::optional<std::string> mail_file_name_for_new_id(std::string_view name, std::string_view old_id,
                                                     std::string_view new_id) {
  const std::string from = clean_name_part(old_id);
  const std::string to = clean_name_part(new_id);
  if (from.empty() || to.empty()) return std::nullopt;
  auto p = mail_name_parts(name, from);
  if (!p) return std::nullopt;
  const std::string_view date = name.substr(0, p->date_size);
  // From id "42" to "57", "00000042-酒店发票-42-3.pdf" becomes "00000057-酒店发票-57-3.pdf"; a date read
  // from the mail stays as it is. Label, sequence and extension are copied unchanged.
  const std::string new_date = p->date_from_id ? mail_id_date_part(to) : std::string(date);
  const std::size_t at = p->id_at;
  const std::size_t after = p->sequence_at;
  std::string out = new_date;
  out.append(name.substr(date.size(), at - date.size()));
  out.append("-").append(to).append("-");
  out.append(name.substr(after));
  // A name that is too long is refused rather than shortened, so a returned name holds the new id
  // in full.
  if (out.size() > util::kFileSystemNameBytes) return std::nullopt;
  return out;
}

namespace {

// Whether the name's last component is a name to keep and type a file by.
bool keeps_its_name(std::string_view incoming_name) {
  // Both separators count, whatever the platform: "dir/a.pdf" is kept, while "dir/", "dir/.pdf"
  // and an empty name are not.
  const auto cut = incoming_name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? incoming_name : incoming_name.substr(cut + 1);
  return !last.empty() && last.front() != '.';
}

}  // namespace

std::string saving_name(std::string_view incoming_name, std::string_view bytes) {
  if (keeps_its_name(incoming_name)) return std::string(incoming_name);
  // A UTF-8 byte order mark may stand before "<?xml" and would hide it from the prefix tests.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (bytes.starts_with("%PDF-")) return "attachment.pdf";
  if (bytes.starts_with("<?xml")) return "attachment.xml";
  constexpr std::string_view kZip("PK\x03\x04", 4);
  if (bytes.starts_with(kZip)) {
    // An OFD document is a ZIP whose first entry is its OFD.xml.
    constexpr std::size_t kNameAt = 30;
    // A ZIP local header is 30 bytes long, with the name's length in bytes 26 and 27, low byte
    // first, and the name right after it. For "OFD.xml" the length is 7, so 37 bytes are needed;
    // with fewer the answer is "attachment.zip".
    const std::size_t name_size =
        bytes.size() >= kNameAt ? static_cast<unsigned char>(bytes[26]) | static_cast<unsigned char>(bytes[27]) << 8 : 0;
    if (bytes.size() >= kNameAt + name_size && util::text::to_lower(bytes.substr(kNameAt, name_size)) == "ofd.xml")
      return "attachment.ofd";
    return "attachment.zip";
  }
  return "attachment";
}

std::string saving_name_of_file(std::string_view incoming_name, const std::filesystem::path& path) {
  if (keeps_its_name(incoming_name)) return std::string(incoming_name);
  // Enough for every signature saving_name reads, an OFD's first entry name included.
  std::string head(512, '\0');
  std::size_t got = 0;
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOFOLLOW refuses a
  // link as the last component. If the file cannot be opened or is not a regular one, `head` ends
  // up empty and the name is plain "attachment".
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
  // Cut to what was read, so the zero filling is not taken for file content.
  head.resize(got);
  return saving_name(incoming_name, head);
}

std::string generate_attachment_file_name(std::string_view mail_date, email::EmailType type, std::string_view mail_id,
                                          std::uint64_t sequence, std::string_view incoming_name) {
  logger::log_lazy(Level::Debug,
                   [&] { return fmt::format("生成文件名 - 原始邮件日期: '{}', 邮件ID: {}", mail_date, mail_id); });
  std::string reason;
  std::string date = attachment_date_part(mail_date, mail_id, &reason);
  if (reason.empty())
    logger::log_lazy(Level::Debug, [&] { return fmt::format("日期解析成功: {} -> {}", mail_date, date); });
  else
    logger::log_lazy(Level::Debug, [&] { return fmt::format("日期解析失败: {} - 错误: {}", mail_date, reason); });
  // Label and extension both come from the incoming name, so a nameless attachment needs its name
  // from saving_name first to get an extension.
  std::string label = attachment_type_label(type, incoming_name);
  std::string ext = incoming_extension(incoming_name);
  std::string name = compose_mail_file_name(date, label, mail_id, sequence, ext);
  logger::log_lazy(Level::Info, [&] {
    return fmt::format("[文件名生成] 原始文件名: '{}' -> 新文件名: '{}' (类型: {}, 序号: {})", incoming_name, name,
                       label, sequence);
  });
  return name;
}

}  // namespace kvr::attachment_downloader
