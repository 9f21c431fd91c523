/*
 * Runs one mailbox dialogue through libetpan's low-level mailimap calls. open connects the socket,
 * wraps it in a stream and reads the greeting; login and select_inbox come before the fetches,
 * because send_fetch refuses a session without a selected mailbox. Commands run between
 * State::begin and State::end, which start the clock and arm and disarm the watchdog, and a
 * failing code goes to State::cause for its text and for the flags callers ask about afterwards.
 * fetch_date_and_header and the send/read pair write their commands by hand, remember the tags and
 * match the answers to them later.
 */
#include "email/imap_session.h"

#include "email/imap_raw_answer.h"
#include "email/mail_transport.h"

#include <fmt/format.h>
#include <libetpan/libetpan.h>

#include <chrono>
#include <string_view>

namespace kvr::email::detail {

// What a session keeps between calls. It owns `imap`, which stays null until open has a stream to
// give it. timed_out and connection_lost describe the last failure explained by cause(): a command
// that succeeds later does not clear them, so they mean something only right after an error.
struct ImapSession::State {
  mailimap* imap = nullptr;
  MailSettings settings;
  // Armed for one command at a time. cause() asks fired() after end() has disarmed it, so the
  // answer has to outlive the disarming.
  Watchdog watchdog;
  // Set when a command starts; cause() measures from here to tell a time-out from a closed
  // connection.
  std::chrono::steady_clock::time_point started{};
  bool timed_out = false;
  bool connection_lost = false;
  bool login_refused = false;
  std::uint32_t validity = 0;  // the UIDVALIDITY of the last SELECT
  // The FETCH RFC822 written by send_message_fetch whose answer is not read yet.
  bool fetch_outstanding = false;
  // Key, tag and write result are copied here because the reading half runs later, when the caller
  // no longer passes them.
  MessageKey outstanding_key;
  int outstanding_tag = 0;
  // A failed write is kept here until read_message_fetch reports it; in that case nothing is read
  // from the stream.
  int outstanding_rc = MAILIMAP_NO_ERROR;
  std::string raw;  // the last raw answer (its capacity is kept for the next mail)

  // The watchdog goes first, so that it cannot act on a stream that mailimap_free is tearing down.
  // `imap` is still null when open failed early.
  ~State() {
    watchdog.disarm();
    if (imap != nullptr) mailimap_free(imap);
  }

  // Starts the time window of one command. `imap` must exist already, but its stream may be null,
  // and then only the clock starts. Each begin needs its end before the failure is explained.
  void begin() {
    started = std::chrono::steady_clock::now();
    if (imap->imap_stream != nullptr) watchdog.arm(imap->imap_stream, settings.read_timeout);
  }
  void end() { watchdog.disarm(); }

  // The IMAP client's description of a failed command.
  std::string cause(int rc) {
    // Both flags are cleared first, so that they tell of this failure alone. login_refused is not
    // touched here; login keeps it.
    timed_out = false;
    connection_lost = false;
    // The watchdog is asked before `rc` is looked at: once it has fired, the failure is a time-out
    // whatever code libetpan made of it.
    if (watchdog.fired()) {
      timed_out = true;
      return fmt::format("服务器应答超时（超过 {} 秒）", whole_seconds(settings.read_timeout));
    }
    // A stream error alone does not tell a silent server from a closed line, so the elapsed time
    // decides, with 200 ms of slack for a read that gives up slightly early. With a limit of 30 s,
    // an error after 29.9 s is a time-out (30.1 >= 30), one after 5 s is a lost connection.
    if (rc == MAILIMAP_ERROR_STREAM) {
      auto elapsed = std::chrono::steady_clock::now() - started;
      if (elapsed + std::chrono::milliseconds(200) >= std::chrono::milliseconds(settings.read_timeout)) {
        timed_out = true;
        return fmt::format("读取服务器响应超时（{} 秒）", whole_seconds(settings.read_timeout));
      }
      connection_lost = true;
      return "与服务器的连接已断开";
    }
    if (rc == MAILIMAP_ERROR_PARSE) return "无法解析服务器响应";
    // The server's own words are preferred; the bare code is shown only when libetpan holds no
    // response text or an empty one.
    if (imap != nullptr && imap->imap_response != nullptr && imap->imap_response[0] != '\0')
      return fmt::format("服务器拒绝: {}", imap->imap_response);
    return fmt::format("IMAP 错误（代码 {}）", rc);
  }
};

ImapSession::ImapSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImapSession::~ImapSession() = default;

std::expected<std::unique_ptr<ImapSession>, ImapSession::OpenFailure> ImapSession::open(const EmailServer& server,
                                                                                      bool tls) {
  auto state = std::make_unique<State>();
  state->settings = mail_settings();
  ConnectFault fault = ConnectFault::Other;
  auto fd = tcp_connect(server.server_address, server.port, state->settings.connect_timeout, &fault);
  if (!fd) return std::unexpected(OpenFailure{"连接服务器失败: " + fd.error(), fault});
  auto stream = open_stream(*fd, server.server_address, tls, state->settings, &fault);
  if (!stream) return std::unexpected(OpenFailure{"连接服务器失败: " + stream.error(), fault});
  state->imap = mailimap_new(0, nullptr);
  if (state->imap == nullptr) {
    // No session has taken the stream over yet, so the State destructor would not close it.
    mailstream_close(*stream);
    return std::unexpected(OpenFailure{"连接服务器失败: 内存不足"});
  }
  mailimap_set_timeout(state->imap, whole_seconds(state->settings.read_timeout));
  // Clock and watchdog are set by hand here instead of by begin(), which looks at imap_stream: the
  // session gets its stream only inside mailimap_connect.
  state->started = std::chrono::steady_clock::now();
  state->watchdog.arm(*stream, state->settings.read_timeout);
  int rc = mailimap_connect(state->imap, *stream);
  state->end();
  // A good greeting has two codes of its own, neither of them MAILIMAP_NO_ERROR, so the usual
  // comparison would turn down working servers.
  if (rc != MAILIMAP_NO_ERROR_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
    // A server that declines the connection has answered, so the fault stays Other, unlike the
    // silent cases below.
    if (rc == MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION) return std::unexpected(OpenFailure{"连接服务器失败: 服务器拒绝连接"});
    std::string why = state->cause(rc);
    // A greeting that never came, in time or at all, is no answer.
    const bool silent = state->timed_out || state->connection_lost;
    return std::unexpected(
        OpenFailure{"连接服务器失败: " + why, silent ? ConnectFault::Unanswered : ConnectFault::Other});
  }
  return std::unique_ptr<ImapSession>(new ImapSession(std::move(state)));
}

std::expected<void, std::string> ImapSession::login(const std::string& user, const std::string& password) {
  // Cleared before the argument check, so that a name or password turned down here is not taken
  // for a refusal by the server.
  state_->login_refused = false;
  // A line break would end the LOGIN line early and make the server read the rest as a further
  // command. The check comes before begin(), so nothing is sent, and timed_out and connection_lost
  // keep their earlier values.
  if (user.find_first_of("\r\n") != std::string::npos || password.find_first_of("\r\n") != std::string::npos)
    return std::unexpected("用户名或密码不能包含换行符");
  state_->begin();
  int rc = mailimap_login(state_->imap, user.c_str(), password.c_str());
  state_->end();
  // libetpan answers MAILIMAP_ERROR_LOGIN only for a tagged answer that is not OK.
  state_->login_refused = rc == MAILIMAP_ERROR_LOGIN;
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  return {};
}

bool ImapSession::login_refused() const { return state_->login_refused; }

// Selecting is what makes the later fetches possible. `validity` is stored only on success; after
// a failure uid_validity() still gives the value of the SELECT before.
std::expected<std::uint32_t, std::string> ImapSession::select_inbox() {
  state_->begin();
  int rc = mailimap_select(state_->imap, "INBOX");
  state_->end();
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  const mailimap_selection_info* info = state_->imap->imap_selection_info;
  state_->validity = info != nullptr ? info->sel_uidvalidity : 0;
  return state_->validity;
}

std::uint32_t ImapSession::uid_validity() const { return state_->validity; }

// Asks for the message and unseen counts but drops them: the caller learns only whether the server
// answers the command.
std::expected<void, std::string> ImapSession::status_inbox() {
  mailimap_status_att_list* atts = mailimap_status_att_list_new_empty();
  mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_MESSAGES);
  mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UNSEEN);
  mailimap_mailbox_data_status* result = nullptr;
  state_->begin();
  int rc = mailimap_status(state_->imap, "INBOX", atts, &result);
  state_->end();
  // The attribute list stays ours after the call and is freed on success and failure alike; a
  // result is freed before `rc` is judged, so the early return leaks nothing.
  mailimap_status_att_list_free(atts);
  if (result != nullptr) mailimap_mailbox_data_status_free(result);
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  return {};
}

std::expected<std::vector<std::uint32_t>, std::string> ImapSession::uid_search(
    const std::optional<CalendarDate>& since, const std::optional<CalendarDate>& before) {
  mailimap_search_key* key = nullptr;
  if (!since && !before) {
    key = mailimap_search_key_new_all();
  } else {
    // Keys put side by side must all match. SINCE includes its day and BEFORE excludes it, so
    // since 1 March and before 3 March finds the mails of 1 and 2 March.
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
  int rc = mailimap_uid_search(state_->imap, nullptr, key, &result);
  state_->end();
  // Frees the nested keys and their dates as well, so they need no handling of their own.
  mailimap_search_key_free(key);
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  std::vector<std::uint32_t> numbers;
  // The list holds pointers to numbers it owns, so the values are copied out before the result is
  // freed.
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it))
    numbers.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
  mailimap_search_result_free(result);
  return numbers;
}

namespace {
// The UID item of a message in a FETCH answer, if it carries one.
std::optional<std::uint32_t> uid_of(const mailimap_msg_att* msg) {
  for (clistiter* it = clist_begin(msg->att_list); it != nullptr; it = clist_next(it)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static->att_type == MAILIMAP_MSG_ATT_UID)
      return item->att_data.att_static->att_data.att_uid;
  }
  // An empty optional equals no number, so a message without a UID item is never the one asked for
  // by UID.
  return std::nullopt;
}

// Whether a message of an answer is the one asked for: any message when
// asked by sequence number (as before), only the one of that UID when asked
// by UID.
bool asked_for(const mailimap_msg_att* msg, MessageKey key) { return !key.uid || uid_of(msg) == key.number; }

// Calls `visit` for every static item of every message asked for in a FETCH answer.
template <class Visit>
void for_each_static_item(clist* list, MessageKey key, Visit&& visit) {
  // A null list means an answer without message data and is walked as an empty one.
  for (clistiter* m = list ? clist_begin(list) : nullptr; m != nullptr; m = clist_next(m)) {
    auto* msg = static_cast<mailimap_msg_att*>(clist_content(m));
    if (!asked_for(msg, key)) continue;
    for (clistiter* it = clist_begin(msg->att_list); it != nullptr; it = clist_next(it)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
      // att_data is a union, so att_static may be read only for items marked static; flags arrive
      // as the dynamic kind and are passed over.
      if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC) visit(item->att_data.att_static);
    }
  }
}

// Owns a fetch list until the end of the scope, so that the error returns after a fetch need no
// clean-up of their own. Null is allowed.
struct FetchResult {
  clist* list = nullptr;
  ~FetchResult() {
    if (list) mailimap_fetch_list_free(list);
  }
};

// Looks only at the first message that was asked for. With no such message the outcome stays
// NoMessage; a message without a usable date gives NoDate; the first usable date gives Found with
// its text.
ImapSession::InternalDate internal_date_of(clist* list, MessageKey key) {
  ImapSession::InternalDate out;
  clistiter* first = list ? clist_begin(list) : nullptr;
  while (first != nullptr && !asked_for(static_cast<mailimap_msg_att*>(clist_content(first)), key))
    first = clist_next(first);
  if (first == nullptr) return out;
  out.outcome = ImapSession::DateOutcome::NoDate;
  auto* msg = static_cast<mailimap_msg_att*>(clist_content(first));
  for (clistiter* it = clist_begin(msg->att_list); it != nullptr; it = clist_next(it)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC ||
        item->att_data.att_static->att_type != MAILIMAP_MSG_ATT_INTERNALDATE)
      continue;
    const mailimap_date_time* d = item->att_data.att_static->att_data.att_internal_date;
    // A month or day out of range is treated like a missing date, so the text is never built from
    // it; a later item may still supply one.
    if (d == nullptr || d->dt_month < 1 || d->dt_month > 12 || d->dt_day < 1 || d->dt_day > 31) continue;
    // The zone is a signed number read as hhmm, not as minutes: -330 gives the sign '-', then 330
    // / 100 = 3 and 330 % 100 = 30, written "-03:30". The sign is taken before the value is made
    // positive.
    int zone = d->dt_zone;
    char sign = zone < 0 ? '-' : '+';
    if (zone < 0) zone = -zone;
    out.text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", d->dt_year, d->dt_month, d->dt_day,
                           d->dt_hour, d->dt_min, d->dt_sec, sign, zone / 100, zone % 100);
    out.outcome = ImapSession::DateOutcome::Found;
    break;
  }
  return out;
}

// Takes header text in either shape a server may use: an RFC822.HEADER item, or a body section
// that names a part. A section without a specification is the whole message and is left to
// messages_of. The texts are copied by length, so they outlive the list.
std::vector<std::string> headers_of(clist* list, MessageKey key) {
  std::vector<std::string> out;
  for_each_static_item(list, key, [&](mailimap_msg_att_static* s) {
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

// Decides the pool a message goes to in fetch_date_and_header; one header or body-section item is
// enough.
bool carries_header(const mailimap_msg_att* msg) {
  bool found = false;
  for (clistiter* it = clist_begin(msg->att_list); it != nullptr; it = clist_next(it)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
    const int type = item->att_data.att_static->att_type;
    found = found || type == MAILIMAP_MSG_ATT_RFC822_HEADER || type == MAILIMAP_MSG_ATT_BODY_SECTION;
  }
  return found;
}

// The halves of mailimap_fetch, so that two commands can be on the wire at
// once: the command with the session's next tag (written, not yet flushed),
// and later the answer up to the tagged line of `tag`.
int send_fetch(mailimap* imap, MessageKey key, std::string_view item) {
  // FETCH is valid only with a mailbox selected; the check comes before the tag is used up or a
  // byte is written.
  if (imap->imap_state != MAILIMAP_STATE_SELECTED) return MAILIMAP_ERROR_BAD_STATE;
  // This moves imap_tag on to the new command's tag, so callers read imap_tag right after
  // send_fetch to learn which tag to wait for.
  if (int r = mailimap_send_current_tag(imap); r != MAILIMAP_NO_ERROR) return r;
  // The tag is already written, so only the rest follows: key {42, true} with "RFC822" gives "UID
  // FETCH 42 RFC822", key {7, false} gives "FETCH 7 RFC822".
  const std::string command = fmt::format("{}FETCH {} {}\r\n", key.uid ? "UID " : "", key.number, item);
  if (mailstream_write(imap->imap_stream, command.data(), command.size()) < 0) return MAILIMAP_ERROR_STREAM;
  return MAILIMAP_NO_ERROR;
}

// Plain data without a destructor: whoever receives it must free `list` or hand it to a
// FetchResult, even when `refused` is set.
struct FetchAnswer {
  int rc = MAILIMAP_NO_ERROR;  // a stream or parse failure
  bool refused = false;        // the tagged line is not OK
  clist* list = nullptr;       // the message data received up to the tagged line
};

// With two fetches on the wire, imap_tag already holds the second tag, so it is set back for
// reading the first. Answers must be read in the order the commands were sent; the last one read
// then leaves imap_tag at the newest tag and the next command gets a fresh one.
FetchAnswer read_fetch_answer(mailimap* imap, int tag) {
  FetchAnswer out;
  // The parser checks the tagged line against the session's current tag.
  imap->imap_tag = tag;
  if (mailimap_read_line(imap) == nullptr) {
    out.rc = MAILIMAP_ERROR_STREAM;
    return out;
  }
  mailimap_response* response = nullptr;
  out.rc = mailimap_parse_response(imap, &response);
  if (out.rc != MAILIMAP_NO_ERROR) return out;
  // Takes the list away from the session. Without the null, the session would free it together
  // with its response info while our caller still uses it.
  out.list = imap->imap_response_info->rsp_fetch_list;
  imap->imap_response_info->rsp_fetch_list = nullptr;
  const mailimap_response_done* done = response->rsp_resp_done;
  // An ending that is not a tagged line, such as a BYE, counts as a refusal too. The order
  // matters: rsp_tagged is a union member and valid only for the tagged kind.
  out.refused = done->rsp_type != MAILIMAP_RESP_DONE_TYPE_TAGGED ||
                done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type != MAILIMAP_RESP_COND_STATE_OK;
  mailimap_response_free(response);
  return out;
}
}  // namespace

// The body shared by the one-command fetches. It expects `key` in scope, leaves `result` and `rc`
// declared for the lines after it, and returns from the enclosing method on failure, so it fits
// once per method body. `type` takes over the attribute passed in. The request objects are freed
// before `rc` is judged, and `result` frees the answer on each way out.
#define KVR_FETCH(att_expr)                                                          \
  mailimap_set* set = mailimap_set_new_single(key.number);                           \
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att(att_expr);           \
  FetchResult result;                                                                \
  state_->begin();                                                                   \
  int rc = key.uid ? mailimap_uid_fetch(state_->imap, set, type, &result.list)       \
                   : mailimap_fetch(state_->imap, set, type, &result.list);          \
  state_->end();                                                                     \
  mailimap_fetch_type_free(type);                                                    \
  mailimap_set_free(set);                                                            \
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));

std::expected<ImapSession::InternalDate, std::string> ImapSession::fetch_internal_date(MessageKey key) {
  KVR_FETCH(mailimap_fetch_att_new_internaldate())
  return internal_date_of(result.list, key);
}

std::expected<std::vector<std::string>, std::string> ImapSession::fetch_header(MessageKey key) {
  KVR_FETCH(mailimap_fetch_att_new_rfc822_header())
  return headers_of(result.list, key);
}

// The server may send the message data of the second command before the
// tagged end of the first (Dovecot does), so the data of both answers is
// pooled and parted by what it carries: header text belongs to the header
// fetch, everything else to the date fetch. Each fetch is then judged as
// mailimap_fetch judges its answer: a refusal fails only when no message
// data came with it.
ImapSession::DateAndHeader ImapSession::fetch_date_and_header(MessageKey key) {
  mailimap* imap = state_->imap;
  // This window covers both writes and the first answer; the second answer gets a window of its
  // own below, so a slow first one does not use up its time.
  state_->begin();
  int sent_date = send_fetch(imap, key, "INTERNALDATE");
  // Read before the next send_fetch, which moves imap_tag on.
  const int date_tag = imap->imap_tag;
  // After a failed first write the second command is not sent and takes over the same error.
  int sent_header = sent_date == MAILIMAP_NO_ERROR ? send_fetch(imap, key, "RFC822.HEADER") : sent_date;
  const int header_tag = imap->imap_tag;
  if (sent_header == MAILIMAP_NO_ERROR && mailstream_flush(imap->imap_stream) == -1) sent_header = MAILIMAP_ERROR_STREAM;
  // The answers are read only if both commands were written and flushed. If just the second write
  // or the flush fails, the date is marked as failed too, and neither read is tried.
  if (sent_date == MAILIMAP_NO_ERROR) sent_date = sent_header;

  // Each answer's failure is described at once: the next answer replaces the
  // server's text.
  FetchAnswer date_answer;
  date_answer.rc = sent_date;
  if (sent_date == MAILIMAP_NO_ERROR) date_answer = read_fetch_answer(imap, date_tag);
  state_->end();
  std::string date_cause;
  // A refusal comes with rc MAILIMAP_NO_ERROR, so MAILIMAP_ERROR_FETCH stands in for it; that
  // takes cause() past the stream and parse cases to the server's text.
  if (date_answer.rc != MAILIMAP_NO_ERROR || date_answer.refused)
    date_cause = state_->cause(date_answer.rc != MAILIMAP_NO_ERROR ? date_answer.rc : MAILIMAP_ERROR_FETCH);

  FetchAnswer header_answer;
  header_answer.rc = sent_header;
  state_->begin();
  if (sent_header == MAILIMAP_NO_ERROR) header_answer = read_fetch_answer(imap, header_tag);
  state_->end();
  std::string header_cause;
  // cause() runs only for a failure, so a good header answer leaves the flags as a failed date set
  // them; if both fail, the flags tell of the header.
  if (header_answer.rc != MAILIMAP_NO_ERROR || header_answer.refused)
    header_cause = state_->cause(header_answer.rc != MAILIMAP_NO_ERROR ? header_answer.rc : MAILIMAP_ERROR_FETCH);

  FetchResult dates, headers;
  // Both pools start as real, empty lists, so clist_count below never meets a null.
  dates.list = clist_new();
  headers.list = clist_new();
  for (clist* list : {date_answer.list, header_answer.list}) {
    if (list == nullptr) continue;
    for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) {
      auto* msg = static_cast<mailimap_msg_att*>(clist_content(it));
      // Only the pointer moves: from here on the pool owns the message.
      clist_append(carries_header(msg) ? headers.list : dates.list, msg);
    }
    // Frees the list cells, not the messages, which the pools now hold; mailimap_fetch_list_free
    // here would free them twice.
    clist_free(list);
  }

  DateAndHeader out;
  if (date_answer.rc != MAILIMAP_NO_ERROR || (date_answer.refused && clist_count(dates.list) == 0))
    out.date = std::unexpected(date_cause);
  else
    out.date = internal_date_of(dates.list, key);
  if (header_answer.rc != MAILIMAP_NO_ERROR || (header_answer.refused && clist_count(headers.list) == 0))
    out.header = std::unexpected(header_cause);
  else
    out.header = headers_of(headers.list, key);
  return out;
}

namespace {
// Takes whole messages, either as an RFC822 item or as a body section without a section part.
// headers_of insists on a section specification, so one item is never taken for both.
std::vector<std::string> messages_of(clist* list, MessageKey key) {
  std::vector<std::string> out;
  for_each_static_item(list, key, [&](mailimap_msg_att_static* s) {
    if (s->att_type == MAILIMAP_MSG_ATT_RFC822 && s->att_data.att_rfc822.att_content != nullptr)
      out.emplace_back(s->att_data.att_rfc822.att_content, s->att_data.att_rfc822.att_length);
    else if (s->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s->att_data.att_body_section != nullptr &&
             s->att_data.att_body_section->sec_section == nullptr &&
             s->att_data.att_body_section->sec_body_part != nullptr)
      out.emplace_back(s->att_data.att_body_section->sec_body_part, s->att_data.att_body_section->sec_length);
  });
  return out;
}
}  // namespace

std::expected<std::vector<std::string>, std::string> ImapSession::fetch_message(MessageKey key) {
  KVR_FETCH(mailimap_fetch_att_new_rfc822())
  return messages_of(result.list, key);
}

// Writes and flushes the command, so that the server can start on it at once. Until
// read_message_fetch has run, no other command may be issued: its answer would queue behind this
// one. A second send would overwrite the key and tag of the first.
void ImapSession::send_message_fetch(MessageKey key) {
  mailimap* imap = state_->imap;
  state_->begin();
  int rc = send_fetch(imap, key, "RFC822");
  if (rc == MAILIMAP_NO_ERROR && mailstream_flush(imap->imap_stream) == -1) rc = MAILIMAP_ERROR_STREAM;
  state_->end();
  // Marked outstanding even when the write failed, since the failure is reported by the read. The
  // tag may then be an older one, but `rc` keeps it from being used.
  state_->fetch_outstanding = true;
  state_->outstanding_key = key;
  state_->outstanding_tag = imap->imap_tag;
  state_->outstanding_rc = rc;
}

bool ImapSession::message_fetch_outstanding() const { return state_->fetch_outstanding; }

// The answer is read raw; the plain one-message form is taken apart at once,
// any other is replayed to libetpan's parser and judged as mailimap_fetch
// judges its answer: a refusal fails only when no message data came with it.
std::expected<std::vector<std::string>, std::string> ImapSession::read_message_fetch() {
  // Cleared before the first return, so that a failed read does not leave the session waiting for
  // an answer.
  state_->fetch_outstanding = false;
  if (state_->outstanding_rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(state_->outstanding_rc));
  mailimap* imap = state_->imap;
  std::string& raw = state_->raw;
  // The read-out has its own time window; the time the caller spent between the two halves does
  // not count.
  state_->begin();
  const bool read = read_raw_answer(imap->imap_stream, state_->outstanding_tag, raw);
  state_->end();
  if (!read) return std::unexpected(state_->cause(MAILIMAP_ERROR_STREAM));
  const MessageKey key = state_->outstanding_key;
  std::optional<std::uint32_t> uid;
  // Asked by sequence number, no UID is required of the answer, which matches asked_for.
  if (key.uid) uid = key.number;
  // The literal is copied out of `raw`, because the next read reuses that buffer.
  if (auto literal = plain_rfc822_literal(raw, state_->outstanding_tag, uid))
    return std::vector<std::string>{raw.substr(literal->offset, literal->length)};

  mailstream* replay = replay_stream(raw);
  if (replay == nullptr) return std::unexpected(state_->cause(MAILIMAP_ERROR_MEMORY));
  mailstream* live = imap->imap_stream;
  // The parser reads from the session's stream, so the raw answer is put in its place for one
  // call. The live stream must be back before the first return, or later commands would go to the
  // closed replay stream.
  imap->imap_stream = replay;
  FetchAnswer answer = read_fetch_answer(imap, state_->outstanding_tag);
  imap->imap_stream = live;
  mailstream_close(replay);
  FetchResult result;
  // Ownership is taken before the code is judged, so the error returns below free the list too.
  result.list = answer.list;
  if (answer.rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(answer.rc));
  // The null test comes first because the answer may have brought no list at all.
  if (answer.refused && (result.list == nullptr || clist_count(result.list) == 0))
    return std::unexpected(state_->cause(MAILIMAP_ERROR_FETCH));
  return messages_of(result.list, key);
}

#undef KVR_FETCH

bool ImapSession::timed_out() const { return state_->timed_out; }
bool ImapSession::connection_lost() const { return state_->connection_lost; }

// The last command of a dialogue, since the server closes the connection after it.
std::expected<void, std::string> ImapSession::logout() {
  state_->begin();
  int rc = mailimap_logout(state_->imap);
  state_->end();
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(state_->cause(rc));
  return {};
}

}  // namespace kvr::email::detail
