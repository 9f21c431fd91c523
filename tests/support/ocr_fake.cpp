/*
 * Stands in for an OCR web service on loopback: it issues tokens, answers recognition requests
 * with sample JSON and records what it was sent. A handler reads the whole body, then under one
 * mutex records the request and picks a reply; custom responders and the sending of the reply come
 * after the mutex is released. Tests override the replies by recogniser name, before or between
 * requests. The constructor binds, starts the server thread and waits for it to listen, and the
 * destructor first wakes stalled replies, then stops the server and joins.
 */
#include "support/ocr_fake.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kvr::test {

namespace {

// Form decoding ("+" is a blank), as the service reads the body.
std::string form_decode(std::string_view s) { return httplib::detail::decode_url(std::string(s), true); }

// Splits at "&" and at the first "=" before decoding, so an encoded "%26" or "%3D" stays inside
// its value. Order and repeated names are kept: "a=1&b" gives ("a", "1") and ("b", ""). An empty
// body gives no pairs, while a trailing "&" adds a pair of two empty strings.
std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    std::size_t amp = body.find('&', start);
    std::string_view pair = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = pair.find('=');
    pairs.emplace_back(form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace

// The first pair of that name wins. An empty result can mean an empty value, an absent field or a
// body that was not recorded.
std::string OcrFake::Request::field(const std::string& name) const {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return "";
}

struct OcrFake::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards the members below it. The port needs no lock: it is set before the server thread starts
  // and not changed afterwards.
  mutable std::mutex mu;
  // Wakes replies that are stalling, so that destruction need not wait out their full delay.
  std::condition_variable stopping_cv;
  bool stopping = false;
  bool record_bodies = true;
  std::vector<Request> requests;
  int tokens_issued = 0;
  std::optional<Reply> token_reply;
  std::map<std::string, Reply> replies;
  std::map<std::string, Responder> responders;

  // Takes `mu` itself when the reply stalls, so the caller must have released it; std::mutex
  // cannot be locked twice by one thread. The wait gives the mutex up, and other requests are
  // answered meanwhile.
  void answer(const Reply& reply, httplib::Response& res) {
    if (reply.stall.count() > 0) {
      std::unique_lock lock(mu);
      stopping_cv.wait_for(lock, reply.stall, [this] { return stopping; });
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

  // Call with `mu` held, since it reads record_bodies. The body comes as an argument because a
  // handler with a content reader gets it from the reader and not from req.body.
  Request record(const httplib::Request& req, const std::string& body, std::string recogniser) {
    Request r;
    r.path = req.path;
    r.recogniser = std::move(recogniser);
    // A query parameter given twice keeps one value, unlike the form pairs, which keep both.
    for (const auto& [k, v] : req.params) r.query[k] = v;
    r.content_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "";
    // Left out when recording is off, so that large uploads do not pile up in `requests`; path,
    // query and content type are still kept.
    if (record_bodies) {
      r.raw_body = body;
      r.form = decode_pairs(body);
    }
    return r;
  }
};

OcrFake::OcrFake() : impl_(std::make_unique<Impl>()) {
  Impl* p = impl_.get();
  // An idle kept-alive connection frees its worker after about a second, so shutdown does not wait
  // long for it.
  p->server.set_keep_alive_timeout(1);
  // Small answers go out at once; Nagle's algorithm could otherwise hold them back and distort
  // timings.
  p->server.set_tcp_nodelay(true);
  p->server.set_payload_max_length(std::size_t{256} << 20);  // whole scanned PDFs, Base64-encoded
  // Bodies are read through a content reader: the library refuses form bodies
  // over 8 KB on its ordinary path, and the service takes whole files.
  const auto read_body = [](const httplib::ContentReader& reader) {
    std::string body;
    reader([&body](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    });
    return body;
  };
  p->server.Post("/oauth/2.0/token", [p, read_body](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
    const std::string body = read_body(reader);
    Reply reply;
    {
      std::lock_guard lock(p->mu);
      // The empty recogniser marks a token request; token_requests() and recogniser_requests()
      // tell the two kinds apart by it.
      p->requests.push_back(p->record(req, body, ""));
      if (p->token_reply) {
        reply = *p->token_reply;
      } else {
        // The number grows with each token issued, "fake-token-1" and then "fake-token-2", so a
        // test can see whether a client fetched a new one. A reply from set_token_reply leaves the
        // count alone.
        reply.body = R"({"refresh_token":"fake-refresh","expires_in":2592000,"session_key":"fake-session",)"
                     R"("access_token":"fake-token-)" +
                     std::to_string(++p->tokens_issued) + R"(","scope":"public vis-ocr_ocr"})";
      }
    }
    p->answer(reply, res);
  });
  p->server.Post(R"(/rest/2.0/ocr/v1/([A-Za-z_]+))", [p, read_body](const httplib::Request& req,
                                                                     httplib::Response& res,
                                                                     const httplib::ContentReader& reader) {
    const std::string body = read_body(reader);
    // The last path segment, so a POST to /rest/2.0/ocr/v1/vat_invoice looks up "vat_invoice" in
    // the replies, responders and samples.
    const std::string recogniser = req.matches[1];
    Reply reply;
    Responder respond;
    Request request;
    {
      std::lock_guard lock(p->mu);
      request = p->record(req, body, recogniser);
      p->requests.push_back(request);
      auto it = p->replies.find(recogniser);
      // The order of choice is the responder's answer, then the reply from set_reply, then the
      // built-in sample.
      reply = it != p->replies.end() ? it->second : Reply{200, sample_body(recogniser), {}};
      // Copied here and called after the lock is released, so a responder may call requests() or a
      // setter without deadlocking.
      if (auto r = p->responders.find(recogniser); r != p->responders.end()) respond = r->second;
    }
    if (respond) {
      // With recording off the form was not decoded, but the responder still needs it. Only this
      // local copy is filled; the stored request stays without a body, and raw_body stays empty in
      // both.
      if (request.form.empty()) request.form = decode_pairs(body);
      // A responder that returns nothing leaves the reply chosen above in place, so it can step in
      // for some requests only.
      if (auto own = respond(request)) reply = std::move(*own);
    }
    p->answer(reply, res);
  });
  // Bound before the thread starts, so base_url() is right once the constructor returns.
  p->port = p->server.bind_to_any_port("127.0.0.1");
  p->thread = std::thread([p] { p->server.listen_after_bind(); });
  // Bounded wait for the listener (stop() before it runs would be lost).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!p->server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

OcrFake::~OcrFake() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex and before stop(): a stalled handler either sees the flag or is already
    // waiting and gets the notification. Without it the join below would last as long as the
    // longest stall.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string OcrFake::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Affects requests recorded from now on; bodies already stored are kept.
void OcrFake::set_record_bodies(bool record) {
  std::lock_guard lock(impl_->mu);
  impl_->record_bodies = record;
}

void OcrFake::set_token_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->token_reply = std::move(reply);
}

// Stays in force for every later request to this recogniser until replaced. A responder for the
// same name is asked first.
void OcrFake::set_reply(const std::string& recogniser, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[recogniser] = std::move(reply);
}

// An empty function switches the responder off again, as the handler tests it before calling.
void OcrFake::set_responder(const std::string& recogniser, Responder respond) {
  std::lock_guard lock(impl_->mu);
  impl_->responders[recogniser] = std::move(respond);
}

std::vector<OcrFake::Request> OcrFake::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<OcrFake::Request> OcrFake::recogniser_requests() const {
  std::vector<Request> out;
  // requests() locks and returns a copy, so this method must not hold `mu` itself, and moving
  // elements out leaves the stored list untouched.
  for (auto& r : requests())
    if (!r.recogniser.empty()) out.push_back(std::move(r));
  return out;
}

int OcrFake::token_requests() const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // The comparison adds 1 for a token request and 0 for a recognition.
  for (const auto& r : impl_->requests) n += r.recogniser.empty();
  return n;
}

// A name without a sample gets an error body, yet the handler still sends it with status 200, so
// the client has to find the failure in the JSON.
std::string OcrFake::sample_body(const std::string& recogniser) {
  // Built once and then only read, so handler threads share it without `mu`. The two "_basic"
  // samples hold a list of text lines, the others one object of named fields. The amounts agree
  // with each other: in vat_invoice 830.19 + 49.81 = 880.00, in taxi_receipt 45.60 + 1.00 = 46.60.
  // Keep such sums intact when editing a sample.
  static const std::map<std::string, std::string> kSamples = {
      {"general_basic",
       R"j({"words_result":[{"words":"上海静安香格里拉大酒店"},{"words":"房费 2024-03-01 880.00"}],"words_result_num":2,"paragraphs_result_num":1,"log_id":1768411182739227003})j"},
      {"accurate_basic",
       R"j({"words_result":[{"words":"客人姓名 张三","location":{"top":10,"left":12,"width":200,"height":24}}],"words_result_num":1,"log_id":1768411182739227004})j"},
      {"vat_invoice",
       R"j({"words_result":{"InvoiceTypeOrg":"电子发票(普通发票)","InvoiceNum":"24312000000012345678","InvoiceDate":"2024年03月02日","PurchaserName":"张三","SellerName":"上海某某酒店有限公司","AmountInFiguers":"880.00","TotalAmount":"830.19","TaxAmount":"49.81","CommodityName":[{"row":"1","word":"*住宿服务*住宿费"}],"CommodityAmount":[{"row":"1","word":"830.19"}]},"words_result_num":10,"log_id":1768411182739227005})j"},
      {"air_ticket",
       R"j({"words_result":{"name":"张三","starting_station":"北京","destination_station":"上海","flight":"CA1501","date":"2024-03-01","carrier":"国航","fare":"1200.00","total":"1350.00","e_ticket_number":"9991234567890","issue_date":"2024-03-01","reference_number":"24117000000123456789"},"words_result_num":11,"log_id":1768411182739227006})j"},
      {"train_ticket",
       R"j({"words_result":{"ticket_num":"E12345678","starting_station":"北京南站","destination_station":"上海虹桥站","date":"2024年03月01日","time":"09:00","train_num":"G1","seat_num":"05车12A号","name":"张三","ticket_rates":"￥553.0元","seat_category":"二等座"},"words_result_num":10,"log_id":1768411182739227007})j"},
      {"taxi_receipt",
       R"j({"words_result":{"invoice_code":"131001981234","invoice_num":"12345678","taxi_num":"沪A12345","date":"2024-03-01","time":"08:10-08:40","mileage":"12.3","price":"45.60","total_fare":"46.60","fuel_oil_surcharge":"1.00","call_service_surcharge":"0.00"},"words_result_num":10,"log_id":1768411182739227008})j"},
      {"toll_invoice",
       R"j({"words_result":{"invoice_code":"031001900111","invoice_num":"00123456","invoice_date":"2024-03-01","entrance":"莘庄","exit":"嘉定","total_amount":"25.00","vehicle_type":"一型客车","vehicle_plate":"沪A12345"},"words_result_num":8,"log_id":1768411182739227009})j"},
      {"online_taxi_itinerary",
       R"j({"words_result":{"order_id":"OD1234567890","start_time":"2024-03-01 08:10","end_time":"2024-03-01 08:40","departure":"上海虹桥站","destination":"静安寺","distance":"15.2","total_amount":"58.30","driver_name":"李师傅","car_number":"沪A12345","car_model":"大众朗逸"},"words_result_num":10,"log_id":1768411182739227010})j"},
  };
  auto it = kSamples.find(recogniser);
  return it != kSamples.end() ? it->second : R"({"error_code":3,"error_msg":"Unsupported openapi method"})";
}

}  // namespace kvr::test
