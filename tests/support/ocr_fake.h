// A loopback fake of the cloud OCR service (token endpoint and recognisers)
// for tests: answers recorded-shape replies or what a test sets, records
// every request it receives, and can fail, stall or answer malformed bodies.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvr::test {

class OcrFake {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // Hold the reply back this long (released early when the fake stops).
    std::chrono::milliseconds stall{0};
  };

  struct Request {
    std::string path;          // "/oauth/2.0/token", "/rest/2.0/ocr/v1/vat_invoice", ...
    std::string recogniser;    // last path segment for recogniser requests, "" for the token endpoint
    std::map<std::string, std::string> query;  // decoded query parameters
    std::string content_type;  // the Content-Type header ("" when none was sent)
    std::string raw_body;
    std::vector<std::pair<std::string, std::string>> form;  // decoded form pairs, in body order

    // The first form value named `name`, or "" when absent.
    std::string field(const std::string& name) const;
  };

  // Starts on 127.0.0.1 with a free port. Default replies: a token valid for
  // 30 days ("fake-token-1", then -2, ... on each request) and a sample reply of
  // the recogniser's shape for every recogniser path.
  OcrFake();
  ~OcrFake();
  OcrFake(const OcrFake&) = delete;
  OcrFake& operator=(const OcrFake&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Fixes the token endpoint's reply (instead of the counted tokens).
  void set_token_reply(Reply reply);
  // Fixes the reply of one recogniser path ("vat_invoice", "air_ticket", ...).
  void set_reply(const std::string& recogniser, Reply reply);

  // Answers a recogniser's requests by what they carry: the function's reply
  // where it gives one, else the reply set above or the sample.
  using Responder = std::function<std::optional<Reply>(const Request&)>;
  void set_responder(const std::string& recogniser, Responder respond);

  // With false, requests are still counted and recorded but without their
  // bodies and form pairs (long benchmark runs).
  void set_record_bodies(bool record);

  std::vector<Request> requests() const;
  std::vector<Request> recogniser_requests() const;
  int token_requests() const;

  // The sample reply body the fake answers for a recogniser by default.
  static std::string sample_body(const std::string& recogniser);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::test
