// The bridge is served on standalone Asio rather than cpp-httplib: that
// library gives each connection a worker thread for as long as it lives
// (event streams and slow senders starve everyone else), times reads one by
// one (a header byte a second never times out), reads the body before any
// check and percent-decodes header values. Here every connection is a few
// asynchronous operations on two I/O threads; the head must arrive within a
// short total time; the key, Host and Origin are judged from the head before
// any body byte is read; command work runs on a separate small pool.
#include "shell/bridge.h"

#include "shell/http_request.h"
#include "util/json_reader.h"

#include <asio.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace kvr::shell {

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

using asio::ip::tcp;

constexpr int kIoThreads = 2;
constexpr int kCallThreads = 8;
constexpr std::size_t kMaxHead = 64 * 1024;
// The largest body the page sends is a save of the whole ticket list: 5.5 MB
// for 10,000 tickets, 20 MB when each carries a 500-character raw text.
constexpr std::size_t kMaxBody = 64ull * 1024 * 1024;
// A body grows by at most this much per read, and its buffer never beyond
// twice what has arrived (nor beyond the announced length): an announced
// length costs nothing until its bytes come.
constexpr std::size_t kBodyStep = 64 * 1024;
// Open connections none of whose requests has carried the key (reading a
// head, being answered or draining), at most; past it the oldest is reset.
// Whatever a flood of them does, most descriptors stay free for the page's
// calls and for mail connections, which cannot take a descriptor at or above
// FD_SETSIZE.
constexpr std::size_t kMaxKeyless = 256;
// Open connections that have carried the key: the page's calls and event
// stream, a handful. Past it the least recently used is reset; a keyless
// flood never closes one.
constexpr std::size_t kMaxKeyed = 256;
// After a failed accept (out of descriptors): a short pause, not a spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(20);
constexpr auto kKeepaliveEvery = std::chrono::seconds(15);
constexpr std::size_t kEventBatch = 1024 * 1024;
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr std::size_t kDrainLimit = 1024 * 1024;

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply error_reply(int status, std::string_view text) {
  return Reply{status, "application/json", dump_json(nlohmann::json(text)), {}};
}

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Lets responders that fire after stop() find out that nobody listens.
struct Life {
  std::mutex mu;
  bool alive = true;
};

}  // namespace

class BridgeConnection;

// Open connections of one kind, least recently enrolled first.
using Roster = std::list<std::weak_ptr<BridgeConnection>>;

struct Bridge::Impl {
  BridgeOptions opt;
  asio::io_context io;
  asio::thread_pool calls{kCallThreads};
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  int port = 0;
  std::shared_ptr<Life> life = std::make_shared<Life>();
  // Every open connection is on one of these (under conns_mu); `closing`
  // holds those chosen to be closed until their close runs on their strand.
  std::mutex conns_mu;
  Roster keyless;
  Roster keyed;
  Roster closing;
  asio::steady_timer accept_pause{io};
  std::atomic<std::size_t> largest_body{0};
  std::once_flag stopped;

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string host() const { return fmt::format("127.0.0.1:{}", port); }

  // The key first, then Host and Origin. Origin is required on calls (every
  // browser sends it on a POST) and must match when a stream carries one.
  std::optional<Reply> refuse(const RequestHead& head, bool origin_required) const {
    const auto key = head.header("x-invoke-key");
    if (!key || !keys_equal(*key, opt.key)) return error_reply(401, "invalid invoke key");
    if (head.header("host") != std::optional<std::string_view>(host())) return error_reply(403, "wrong host");
    const auto origin_value = head.header("origin");
    if ((origin_required && !origin_value) || (origin_value && *origin_value != origin())) {
      return error_reply(403, "wrong origin");
    }
    return std::nullopt;
  }

  void accept();
  // Puts `c` last on `roster` (off the one it was on); past `cap` the
  // roster's first is reset.
  void enrol(const std::shared_ptr<BridgeConnection>& c, Roster& roster, std::size_t cap);
  // `c` closed: off its roster.
  void leave(BridgeConnection& c);
  // Every open connection, off its roster.
  std::vector<std::shared_ptr<BridgeConnection>> take_all();
};

class BridgeConnection : public std::enable_shared_from_this<BridgeConnection> {
 public:
  BridgeConnection(Bridge::Impl& impl, tcp::socket socket)
      : impl_(impl),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        write_timer_(socket_.get_executor()),
        buf_(kMaxHead) {}

  void start() { read_head(); }

  // Only while no I/O thread runs (after stop() joined them) or on the strand.
  // `reset`: what is still unsent is dropped at once (the peer gets a reset)
  // rather than kept by the system for a peer that does not read it.
  void close(bool reset = false) {
    if (closed_) return;
    closed_ = true;
    impl_.leave(*this);
    std::error_code ec;
    timer_.cancel();
    write_timer_.cancel();
    if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ec);
    else socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    sub_.reset();
  }

 private:
  friend struct Bridge::Impl;

  void read_head() {
    if (closed_) return;
    arm_timer(impl_.opt.head_timeout);
    asio::async_read_until(socket_, buf_, "\r\n\r\n", [self = shared_from_this()](std::error_code ec, std::size_t n) {
      self->on_head(ec, n);
    });
  }

  void arm_timer(std::chrono::steady_clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](std::error_code ec) {
      if (!ec && gen == self->timer_gen_) self->close();
    });
  }
  void disarm_timer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void on_head(std::error_code ec, std::size_t n) {
    disarm_timer();
    if (closed_) return;
    if (ec) {
      if (ec == asio::error::not_found) return reply_and_close(error_reply(431, "request head too large"));
      return close();
    }
    const std::string text(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    auto head = parse_request_head(text);
    if (!head) return reply_and_close(error_reply(400, head.error()));
    head_ = std::move(*head);
    keep_alive_ = head_.keep_alive();

    auto framing = request_body_framing(head_);
    if (head_.method == "POST" && head_.path.starts_with("/invoke/")) {
      if (auto no = impl_.refuse(head_, true)) return reply_and_close(std::move(*no));
      impl_.enrol(shared_from_this(), impl_.keyed, kMaxKeyed);
      if (!framing) return reply_and_close(error_reply(400, framing.error()));
      if (framing->chunked) return read_chunked();
      if (framing->length > kMaxBody) return reply_and_close(error_reply(413, "payload too large"));
      return read_body(framing->length);
    }
    // Other requests carry no body the bridge would read.
    if (!framing || framing->chunked || framing->length != 0) {
      return reply_and_close(error_reply(400, "unexpected request body"));
    }
    if (head_.method == "GET" && head_.path == "/events") {
      if (auto no = impl_.refuse(head_, false)) return reply_and_close(std::move(*no));
      impl_.enrol(shared_from_this(), impl_.keyed, kMaxKeyed);
      return start_stream();
    }
    if (head_.method == "GET") return write_reply(asset_reply());
    return reply_and_close(error_reply(405, "method not allowed"));
  }

  Reply asset_reply() {
    if (head_.header("host") != std::optional<std::string_view>(impl_.host())) return error_reply(403, "wrong host");
    auto asset = serve_asset(*impl_.opt.assets, head_.path);
    if (!asset) return error_reply(404, asset.error());
    Reply r{200, asset->content_type, std::move(asset->body), {}};
    r.headers = {{"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}};
    return r;
  }

  // A counted body. Its bytes are taken as they come (see kBodyStep); a body
  // that stops arriving is answered 408 when its time is up.
  void read_body(std::size_t length) {
    body_.clear();
    body_chunked_ = false;
    body_target_ = length;
    take_buffered_body();
    if (body_.size() == body_target_) return on_body();
    auto go = [self = shared_from_this()] {
      self->arm_body_timer();
      self->read_body_bytes();
    };
    if (head_.header("expect") == std::optional<std::string_view>("100-continue")) return continue_then(std::move(go));
    go();
  }

  // Sends "100 Continue", then runs `next`.
  void continue_then(std::function<void()> next) {
    auto note = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    write_out(asio::buffer(*note), [self = shared_from_this(), note, next = std::move(next)](std::error_code ec) {
      if (ec || self->closed_) return self->close();
      next();
    });
  }

  // Makes room for `size` body bytes: the buffer doubles at most (so stays
  // within twice what has arrived) and never passes `limit`.
  void grow_body(std::size_t size, std::size_t limit) {
    if (size <= body_.capacity()) return;
    body_.reserve(std::min(limit, std::max(size, body_.capacity() * 2)));
    std::size_t seen = impl_.largest_body.load(std::memory_order_relaxed);
    while (seen < body_.capacity() && !impl_.largest_body.compare_exchange_weak(seen, body_.capacity())) {
    }
  }

  // The growth limit: a counted body's length; a chunked one's bound.
  std::size_t body_limit() const { return body_chunked_ ? kMaxBody : body_target_; }

  // Moves what the head read already holds of the body (up to body_target_).
  void take_buffered_body() {
    const std::size_t have = std::min(body_target_ - body_.size(), buf_.size());
    grow_body(body_.size() + have, body_limit());
    body_.append(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + have);
    buf_.consume(have);
  }

  // Reads body bytes until body_target_, then goes on with the body's next step.
  void read_body_bytes() {
    const std::size_t at = body_.size();
    const std::size_t room = std::min(body_target_ - at, kBodyStep);
    grow_body(at + room, body_limit());
    body_.resize(at + room);
    socket_.async_read_some(asio::buffer(body_.data() + at, room), [self = shared_from_this(), at](std::error_code ec,
                                                                                                  std::size_t n) {
      if (self->body_late_) return;  // the 408 owns the connection now
      if (ec || self->closed_) return self->close();
      self->body_.resize(at + n);
      if (self->body_.size() < self->body_target_) return self->read_body_bytes();
      self->body_bytes_done();
    });
  }

  void body_bytes_done() {
    if (body_chunked_) return read_chunk_line();
    disarm_timer();
    on_body();
  }

  // The body timer: when it fires, pending reads are cancelled and a 408 goes out.
  void arm_body_timer() {
    timer_.expires_after(impl_.opt.body_timeout);
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](std::error_code ec) {
      if (ec || gen != self->timer_gen_ || self->closed_) return;
      self->body_late_ = true;
      std::error_code ignored;
      self->socket_.cancel(ignored);
      self->reply_and_close(error_reply(408, "request body timed out"));
    });
  }

  // A chunked body (clients that do not know the length up front), held to
  // the same total size and time as a counted one.
  enum class ChunkStep { Size, AfterData, Trailer };

  void read_chunked() {
    body_.clear();
    body_chunked_ = true;
    chunk_step_ = ChunkStep::Size;
    auto go = [self = shared_from_this()] {
      self->arm_body_timer();
      self->read_chunk_line();
    };
    if (head_.header("expect") == std::optional<std::string_view>("100-continue")) return continue_then(std::move(go));
    go();
  }

  void read_chunk_line() {
    asio::async_read_until(socket_, buf_, "\r\n", [self = shared_from_this()](std::error_code ec, std::size_t n) {
      if (self->body_late_ || self->closed_) return;
      if (ec) {
        self->disarm_timer();
        if (ec == asio::error::not_found) return self->reply_and_close(error_reply(400, "malformed chunk"));
        return self->close();
      }
      const std::string line(asio::buffers_begin(self->buf_.data()), asio::buffers_begin(self->buf_.data()) + n - 2);
      self->buf_.consume(n);
      self->on_chunk_line(line);
    });
  }

  void on_chunk_line(const std::string& line) {
    switch (chunk_step_) {
      case ChunkStep::AfterData:
        if (!line.empty()) break;
        chunk_step_ = ChunkStep::Size;
        return read_chunk_line();
      case ChunkStep::Trailer:
        if (!line.empty()) return read_chunk_line();
        disarm_timer();
        return on_body();
      case ChunkStep::Size: {
        const auto size = chunk_size(line, kMaxBody);
        if (!size) break;
        if (*size > kMaxBody - body_.size()) {
          disarm_timer();
          return reply_and_close(error_reply(413, "payload too large"));
        }
        if (*size == 0) {
          chunk_step_ = ChunkStep::Trailer;
          return read_chunk_line();
        }
        return read_chunk_data(*size);
      }
    }
    disarm_timer();
    reply_and_close(error_reply(400, "malformed chunk"));
  }

  void read_chunk_data(std::size_t size) {
    body_target_ = body_.size() + size;
    chunk_step_ = ChunkStep::AfterData;
    take_buffered_body();
    if (body_.size() == body_target_) return read_chunk_line();
    read_body_bytes();
  }

  void on_body() {
    std::string name = head_.path.substr(std::string_view("/invoke/").size());
    std::string body = std::move(body_);
    std::string().swap(body_);  // no large buffer stays with the connection
    const std::uint64_t seq = ++call_seq_;
    answered_ = false;
    // Giving up on the call (504) cancels its work too.
    lib::CancelToken cancel;
    timer_.expires_after(impl_.opt.call_timeout);
    timer_.async_wait([self = shared_from_this(), seq, cancel](std::error_code ec) {
      if (ec) return;
      cancel.cancel();
      self->finish_call(seq, error_reply(504, "command timed out"));
    });
    asio::post(impl_.calls, [self = shared_from_this(), seq, name = std::move(name), body = std::move(body),
                             cancel]() mutable { self->run_call(seq, std::move(name), std::move(body), cancel); });
  }

  // On the call pool: reads the arguments and hands the call on.
  void run_call(std::uint64_t seq, std::string name, std::string body, lib::CancelToken cancel) {
    nlohmann::json args = nlohmann::json::object();
    if (!body.empty()) {
      auto parsed = util::json::parse_nlohmann(body);
      std::string().swap(body);
      if (!parsed) {
        return post_answer(seq, error_reply(400, fmt::format("invalid args for command `{}`: {}", name,
                                                             parsed.error().to_string())));
      }
      if (!parsed->is_object()) {
        return post_answer(seq, error_reply(400, fmt::format("invalid args for command `{}`: expected a JSON object", name)));
      }
      args = std::move(*parsed);
    }
    std::weak_ptr<BridgeConnection> weak = shared_from_this();
    auto life = impl_.life;
    auto respond = [weak, life, seq](lib::CommandResult r) {
      auto self = weak.lock();
      if (!self) return;
      Reply reply = r ? Reply{200, "application/json", std::move(*r).text(), {}} : error_reply(400, r.error());
      std::lock_guard lock(life->mu);
      if (!life->alive) return;
      asio::post(self->socket_.get_executor(),
                 [self, seq, reply = std::move(reply)]() mutable { self->finish_call(seq, std::move(reply)); });
    };
    Caller caller;
    caller.cancel = std::move(cancel);
    impl_.opt.on_call(caller, std::move(name), std::move(args), std::move(respond));
  }

  void post_answer(std::uint64_t seq, Reply reply) {
    std::lock_guard lock(impl_.life->mu);
    if (!impl_.life->alive) return;
    asio::post(socket_.get_executor(), [self = shared_from_this(), seq, reply = std::move(reply)]() mutable {
      self->finish_call(seq, std::move(reply));
    });
  }

  // On the strand: the first answer of the current call wins.
  void finish_call(std::uint64_t seq, Reply reply) {
    if (closed_ || seq != call_seq_ || answered_) return;
    answered_ = true;
    timer_.cancel();
    write_reply(std::move(reply));
  }

  std::string serialise(const Reply& r, bool keep_alive) const {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", r.status,
                                  reason(r.status), r.content_type, r.body.size());
    for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += r.body;
    return out;
  }

  void write_reply(Reply r) { send(serialise(r, keep_alive_), keep_alive_); }

  // Answers and closes: the rest of the request (a body nobody checked) is never read.
  void reply_and_close(Reply r) {
    keep_alive_ = false;
    send(serialise(r, false), false);
  }

  // Writes `data` (which must live until `done` runs) and then calls `done`;
  // a peer that has not taken it all within the write time-out is closed.
  template <class Done>
  void write_out(asio::const_buffer data, Done done) {
    write_timer_.expires_after(impl_.opt.write_timeout);
    write_timer_.async_wait([self = shared_from_this(), gen = ++write_gen_](std::error_code ec) {
      if (!ec && gen == self->write_gen_) self->close(true);
    });
    asio::async_write(socket_, data, [self = shared_from_this(), done = std::move(done)](std::error_code ec,
                                                                                     std::size_t) mutable {
      ++self->write_gen_;
      self->write_timer_.cancel();
      done(ec);
    });
  }

  void send(std::string text, bool then_read) {
    out_ = std::move(text);
    write_out(asio::buffer(out_), [self = shared_from_this(), then_read](std::error_code ec) {
      std::string().swap(self->out_);
      if (ec || self->closed_) return self->close();
      if (then_read) return self->read_head();
      std::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->drain(0);
    });
  }

  // Before closing, reads (and drops) a little of what the peer still sends:
  // closing with unread bytes resets the connection, and the peer could lose
  // the answer it was just sent.
  void drain(std::size_t total) {
    if (total == 0) arm_timer(kDrainTime);
    socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this(), total](std::error_code ec, std::size_t n) {
      if (ec || self->closed_ || total + n > kDrainLimit) return self->close();
      self->drain(total + n);
    });
  }

  // ---- event streams

  void start_stream() {
    std::weak_ptr<BridgeConnection> weak = shared_from_this();
    auto life = impl_.life;
    sub_ = impl_.opt.events->subscribe([weak, life] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(life->mu);
      if (life->alive) asio::post(self->socket_.get_executor(), [self] { self->pump(); });
    });
    pending_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
               "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" +
               chunk(": connected\n\n");
    watch_peer();
    keepalive_tick();
    pump();
  }

  // Anything the peer sends on a stream is ignored; its end closes the stream.
  void watch_peer() {
    socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (ec || self->closed_) return self->close();
      self->watch_peer();
    });
  }

  void keepalive_tick() {
    timer_.expires_after(kKeepaliveEvery);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || self->closed_) return;
      self->pending_ += chunk(": keepalive\n\n");
      self->pump();
      self->keepalive_tick();
    });
  }

  void pump() {
    if (closed_ || writing_ || !sub_) return;
    while (pending_.size() < kEventBatch) {
      auto rec = sub_->pop(std::chrono::milliseconds(0));
      if (!rec) break;
      pending_ += chunk("data: " + *rec + "\n\n");
    }
    if (pending_.empty()) return;
    writing_ = true;
    out_ = std::move(pending_);
    pending_.clear();
    write_out(asio::buffer(out_), [self = shared_from_this()](std::error_code ec) {
      self->writing_ = false;
      std::string().swap(self->out_);
      if (ec || self->closed_) return self->close();
      self->pump();
    });
  }

  Bridge::Impl& impl_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  asio::steady_timer write_timer_;  // the write time-out, beside timer_'s other uses
  std::uint64_t write_gen_ = 0;
  asio::streambuf buf_;
  RequestHead head_;
  bool keep_alive_ = true;
  bool closed_ = false;
  std::string body_;
  std::size_t body_target_ = 0;  // body bytes wanted before the next step
  bool body_chunked_ = false;
  bool body_late_ = false;  // the body timer fired: its 408 is on the way
  std::string out_;
  std::uint64_t call_seq_ = 0;
  bool answered_ = true;
  std::shared_ptr<EventHub::Subscription> sub_;
  std::string pending_;
  bool writing_ = false;
  ChunkStep chunk_step_ = ChunkStep::Size;
  std::array<char, 512> sink_{};
  // The roster it is on and its place there (under conns_mu); none once closed.
  Roster* roster_ = nullptr;
  Roster::iterator slot_;
};

void Bridge::Impl::enrol(const std::shared_ptr<BridgeConnection>& c, Roster& roster, std::size_t cap) {
  std::vector<std::shared_ptr<BridgeConnection>> evicted;
  {
    std::lock_guard lock(conns_mu);
    if (c->roster_ == &roster) {
      roster.splice(roster.end(), roster, c->slot_);
      return;
    }
    if (c->roster_ != nullptr) c->roster_->erase(c->slot_);
    c->roster_ = nullptr;
    while (roster.size() >= cap) {
      auto first = roster.front().lock();
      if (!first) {
        roster.pop_front();
        continue;
      }
      closing.splice(closing.end(), roster, first->slot_);
      first->roster_ = &closing;
      evicted.push_back(std::move(first));
    }
    c->slot_ = roster.insert(roster.end(), c);
    c->roster_ = &roster;
  }
  for (auto& old : evicted) asio::post(old->socket_.get_executor(), [old] { old->close(true); });
}

void Bridge::Impl::leave(BridgeConnection& c) {
  std::lock_guard lock(conns_mu);
  if (c.roster_ == nullptr) return;
  c.roster_->erase(c.slot_);
  c.roster_ = nullptr;
}

std::vector<std::shared_ptr<BridgeConnection>> Bridge::Impl::take_all() {
  std::vector<std::shared_ptr<BridgeConnection>> live;
  std::lock_guard lock(conns_mu);
  for (Roster* roster : {&keyless, &keyed, &closing}) {
    for (auto& w : *roster) {
      if (auto c = w.lock()) {
        c->roster_ = nullptr;
        live.push_back(std::move(c));
      }
    }
    roster->clear();
  }
  return live;
}

void Bridge::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](std::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors, mostly: an accept at once would fail again at once.
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](std::error_code e) {
        if (!e) accept();
      });
      return;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<BridgeConnection>(*this, std::move(socket));
    enrol(c, keyless, kMaxKeyless);
    c->start();
    accept();
  });
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(BridgeOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  std::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(std::max(0, impl->opt.port)));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (impl->opt.port > 0) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", impl->opt.port));
    return std::unexpected("cannot listen on 127.0.0.1");
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  Impl* p = impl.get();
  for (int i = 0; i < kIoThreads; ++i) impl->threads.emplace_back([p] { p->io.run(); });
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

int Bridge::port() const { return impl_->port; }
std::size_t Bridge::largest_body_buffer() const { return impl_->largest_body.load(); }
std::string Bridge::origin() const { return impl_->origin(); }
std::string Bridge::url() const { return impl_->origin() + "/#key=" + fragment_escape(impl_->opt.key); }

std::string fragment_escape(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '%') out += "%25";
    else if (c == '<') out += "%3C";
    else if (c == '>') out += "%3E";
    else out.push_back(c);
  }
  return out;
}

void Bridge::stop() {
  std::call_once(impl_->stopped, [this] {
    {
      std::lock_guard lock(impl_->life->mu);
      impl_->life->alive = false;
    }
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    // No I/O thread runs now: close the listener and every connection here.
    std::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& c : impl_->take_all()) c->close();
    impl_->calls.stop();
    impl_->calls.join();
  });
}

}  // namespace kvr::shell
