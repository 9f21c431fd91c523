/*
 * Converts between a mail reference and its text, and digests a fetched mail's content.
 * read_mail_ref tries the lasting name first through parse_mail_id and falls back to a bare
 * number; mail_ref_text goes the other way. The spelling of the name is defined by mail_id_text
 * alone, since the parser checks its result against it. No state is kept between calls.
 */
#include "email/mail_identity.h"

#include "util/crypto.h"

#include <fmt/format.h>

#include <charconv>

namespace kvr::email {
namespace {

// Takes the whole of `digits` or fails: "12x" leaves a rest, and 4294967296 does not fit in 32
// bits.
bool read_u32(std::string_view digits, std::uint32_t& out) {
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

std::string mail_id_text(const MailUid& id) { return fmt::format("u{}v{}", id.uid, id.validity); }

std::optional<MailUid> parse_mail_id(std::string_view text) {
  if (!text.starts_with('u')) return std::nullopt;
  text.remove_prefix(1);
  const auto v = text.find('v');
  if (v == std::string_view::npos) return std::nullopt;
  // "u007v5" reads as 7 and 5, is written back as "u7v5" and is therefore refused below.
  MailUid id;
  if (!read_u32(text.substr(0, v), id.uid) || !read_u32(text.substr(v + 1), id.validity)) return std::nullopt;
  // One spelling per mail: the text must be the one mail_id_text writes.
  if (mail_id_text(id) != std::string(1, 'u').append(text)) return std::nullopt;
  return id;
}

std::expected<MailRef, std::string> read_mail_ref(std::string_view text) {
  if (auto id = parse_mail_id(text)) return MailRef{*id};
  // Unlike the lasting name, a number has several spellings here: "+7" and "007" both give 7.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("无效的邮件ID: cannot parse integer from empty string");
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return std::unexpected("无效的邮件ID: number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected("无效的邮件ID: invalid digit found in string");
  return MailRef{n};
}

std::string mail_ref_text(const MailRef& ref) {
  if (const auto* id = std::get_if<MailUid>(&ref)) return mail_id_text(*id);
  return std::to_string(std::get<std::uint32_t>(ref));
}

std::string mail_content_digest(const FetchedMail& mail) {
  // Lengths in front keep the pieces apart: no two mails' pieces join to the
  // same text.
  std::string pieces;
  // A body "hi" and one file named "a" give "2:hi;1:a;64:" plus the file's hash and ";". A missing
  // body counts as an empty one, "0:;".
  const auto add = [&](std::string_view piece) { fmt::format_to(std::back_inserter(pieces), "{}:{};", piece.size(), piece); };
  add(mail.message.body_content.value_or(""));
  for (const auto& a : mail.attachments) {
    add(a.filename);
    add(util::sha256_hex(a.data));
  }
  return util::sha256_hex(pieces);
}

}  // namespace kvr::email
