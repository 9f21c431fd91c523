#include "email/imap_session.h"

#include "email/mail_transport.h"

#include <fmt/format.h>
#include <libetpan/libetpan.h>

#include <chrono>

namespace kvr::email::detail {

struct ImapSession::State {
  mailimap* imap = nullptr;
  MailSettings settings;
  Watchdog watchdog;
  std::chrono::steady_clock::time_point started{};

  ~State() {
    watchdog.disarm();
    if (imap != nullptr) mailimap_free(imap);
  }

  void begin() {
    started = std::chrono::steady_clock::now();
    if (imap->imap_stream != nullptr) watchdog.arm(imap->imap_stream, settings.read_timeout);
  }
  void end() { watchdog.disarm(); }

  // The IMAP client's description of a failed command.
  std::string cause(int rc) const {
    if (watchdog.fired())
      return fmt::format("服务器应答超时（超过 {} 秒）", whole_seconds(settings.read_timeout));
    if (rc == MAILIMAP_ERROR_STREAM) {
      auto elapsed = std::chrono::steady_clock::now() - started;
      if (elapsed + std::chrono::milliseconds(200) >= std::chrono::milliseconds(settings.read_timeout))
        return fmt::format("读取服务器响应超时（{} 秒）", whole_seconds(settings.read_timeout));
      return "与服务器的连接已断开";
    }
    if (rc == MAILIMAP_ERROR_PARSE) return "无法解析服务器响应";
    if (imap != nullptr && imap->imap_response != nullptr && imap->imap_response[0] != '\0')
      return fmt::format("服务器拒绝: {}", imap->imap_response);
    return fmt::format("IMAP 错误（代码 {}）", rc);
  }
};

ImapSession::ImapSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImapSession::~ImapSession() = default;

std::expected<std::unique_ptr<ImapSession>, std::string> ImapSession::open(const EmailServer& server, bool tls) {
  auto state = std::make_unique<State>();
  state->settings = mail_settings();
  auto fd = tcp_connect(server.server_address, server.port, state->settings.connect_timeout);
  if (!fd) return std::unexpected("连接服务器失败: " + fd.error());
  auto stream = open_stream(*fd, server.server_address, tls, state->settings);
  if (!stream) return std::unexpected("连接服务器失败: " + stream.error());
  state->imap = mailimap_new(0, nullptr);
  if (state->imap == nullptr) {
    mailstream_close(*stream);
    return std::unexpected("连接服务器失败: 内存不足");
  }
  mailimap_set_timeout(state->imap, whole_seconds(state->settings.read_timeout));
  state->started = std::chrono::steady_clock::now();
  state->watchdog.arm(*stream, state->settings.read_timeout);
  int rc = mailimap_connect(state->imap, *stream);
  state->end();
  if (rc != MAILIMAP_NO_ERROR_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
    std::string why = rc == MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION ? "服务器拒绝连接" : state->cause(rc);
    return std::unexpected("连接服务器失败: " + why);
  }
  return std::unique_ptr<ImapSession>(new ImapSession(std::move(state)));
}

std::expected<void, std::string> ImapSession::login(const std::string& user, const std::string& password) {
  if (user.find_first_of("\r\n") != std::string::npos || password.find_first_of("\r\n") != std::string::npos)
    return std::unexpected("用户名或密码不能包含换行符");
  state_->begin();
  int rc = mailimap_login(state_->imap, user.c_str(), password.c_str());
  state_->end();
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  return {};
}

std::expected<void, std::string> ImapSession::select_inbox() {
  state_->begin();
  int rc = mailimap_select(state_->imap, "INBOX");
  state_->end();
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  return {};
}

std::expected<void, std::string> ImapSession::status_inbox() {
  mailimap_status_att_list* atts = mailimap_status_att_list_new_empty();
  mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_MESSAGES);
  mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UNSEEN);
  mailimap_mailbox_data_status* result = nullptr;
  state_->begin();
  int rc = mailimap_status(state_->imap, "INBOX", atts, &result);
  state_->end();
  mailimap_status_att_list_free(atts);
  if (result != nullptr) mailimap_mailbox_data_status_free(result);
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  return {};
}

std::expected<std::vector<std::uint32_t>, std::string> ImapSession::search(const std::optional<CalendarDate>& since,
                                                                           const std::optional<CalendarDate>& before) {
  mailimap_search_key* key = nullptr;
  if (!since && !before) {
    key = mailimap_search_key_new_all();
  } else {
    key = mailimap_search_key_new_multiple_empty();
    if (since)
      mailimap_search_key_multiple_add(
          key, mailimap_search_key_new_since(mailimap_date_new(since->day, since->month, since->year)));
    if (before)
      mailimap_search_key_multiple_add(
          key, mailimap_search_key_new_before(mailimap_date_new(before->day, before->month, before->year)));
  }
  clist* result = nullptr;
  state_->begin();
  int rc = mailimap_search(state_->imap, nullptr, key, &result);
  state_->end();
  mailimap_search_key_free(key);
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  std::vector<std::uint32_t> numbers;
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it))
    numbers.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
  mailimap_search_result_free(result);
  return numbers;
}

namespace {
// Calls `visit` for every static item of every message in a FETCH answer.
template <class Visit>
void for_each_static_item(clist* list, Visit&& visit) {
  for (clistiter* m = list ? clist_begin(list) : nullptr; m != nullptr; m = clist_next(m)) {
    auto* msg = static_cast<mailimap_msg_att*>(clist_content(m));
    for (clistiter* it = clist_begin(msg->att_list); it != nullptr; it = clist_next(it)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
      if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC) visit(item->att_data.att_static);
    }
  }
}

struct FetchResult {
  clist* list = nullptr;
  ~FetchResult() {
    if (list) mailimap_fetch_list_free(list);
  }
};
}  // namespace

#define KVR_FETCH(att_expr)                                                          \
  mailimap_set* set = mailimap_set_new_single(n);                                    \
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att(att_expr);           \
  FetchResult result;                                                                \
  state_->begin();                                                                   \
  int rc = mailimap_fetch(state_->imap, set, type, &result.list);                   \
  state_->end();                                                                     \
  mailimap_fetch_type_free(type);                                                    \
  mailimap_set_free(set);                                                            \
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));

std::expected<ImapSession::InternalDate, std::string> ImapSession::fetch_internal_date(std::uint32_t n) {
  KVR_FETCH(mailimap_fetch_att_new_internaldate())
  InternalDate out;
  clistiter* first = result.list ? clist_begin(result.list) : nullptr;
  if (first == nullptr) return out;
  out.outcome = DateOutcome::NoDate;
  auto* msg = static_cast<mailimap_msg_att*>(clist_content(first));
  for (clistiter* it = clist_begin(msg->att_list); it != nullptr; it = clist_next(it)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC ||
        item->att_data.att_static->att_type != MAILIMAP_MSG_ATT_INTERNALDATE)
      continue;
    const mailimap_date_time* d = item->att_data.att_static->att_data.att_internal_date;
    if (d == nullptr || d->dt_month < 1 || d->dt_month > 12 || d->dt_day < 1 || d->dt_day > 31) continue;
    int zone = d->dt_zone;
    char sign = zone < 0 ? '-' : '+';
    if (zone < 0) zone = -zone;
    out.text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", d->dt_year, d->dt_month, d->dt_day,
                           d->dt_hour, d->dt_min, d->dt_sec, sign, zone / 100, zone % 100);
    out.outcome = DateOutcome::Found;
    break;
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> ImapSession::fetch_header(std::uint32_t n) {
  KVR_FETCH(mailimap_fetch_att_new_rfc822_header())
  std::vector<std::string> out;
  for_each_static_item(result.list, [&](mailimap_msg_att_static* s) {
    if (s->att_type == MAILIMAP_MSG_ATT_RFC822_HEADER && s->att_data.att_rfc822_header.att_content != nullptr)
      out.emplace_back(s->att_data.att_rfc822_header.att_content, s->att_data.att_rfc822_header.att_length);
    else if (s->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s->att_data.att_body_section != nullptr &&
             s->att_data.att_body_section->sec_section != nullptr &&
             s->att_data.att_body_section->sec_section->sec_spec != nullptr &&
             s->att_data.att_body_section->sec_body_part != nullptr)
      out.emplace_back(s->att_data.att_body_section->sec_body_part, s->att_data.att_body_section->sec_length);
  });
  return out;
}

std::expected<std::vector<std::string>, std::string> ImapSession::fetch_message(std::uint32_t n) {
  KVR_FETCH(mailimap_fetch_att_new_rfc822())
  std::vector<std::string> out;
  for_each_static_item(result.list, [&](mailimap_msg_att_static* s) {
    if (s->att_type == MAILIMAP_MSG_ATT_RFC822 && s->att_data.att_rfc822.att_content != nullptr)
      out.emplace_back(s->att_data.att_rfc822.att_content, s->att_data.att_rfc822.att_length);
    else if (s->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s->att_data.att_body_section != nullptr &&
             s->att_data.att_body_section->sec_section == nullptr &&
             s->att_data.att_body_section->sec_body_part != nullptr)
      out.emplace_back(s->att_data.att_body_section->sec_body_part, s->att_data.att_body_section->sec_length);
  });
  return out;
}

#undef KVR_FETCH

std::expected<void, std::string> ImapSession::logout() {
  state_->begin();
  int rc = mailimap_logout(state_->imap);
  state_->end();
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  return {};
}

}  // namespace kvr::email::detail
