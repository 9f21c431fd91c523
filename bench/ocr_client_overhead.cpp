// Times one recognition through the OCR client against the loopback fake
// (form encoding, request, reply reading and rendering; the token is cached).
// Prints the median time per request over five rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "baidu_ocr/client.h"
#include "baidu_ocr/readers.h"
#include "baidu_ocr/vat_invoice.h"
#include "support/ocr_fake.h"

namespace ocr = kvr::baidu_ocr;

int main() {
  kvr::test::OcrFake fake;
  fake.set_record_bodies(false);
  ocr::BaiduOcrClient client("bench-key", "bench-secret", {.base_url = fake.base_url()});
  const std::string pdf = "%PDF-1.4\n" + std::string(60 * 1024, 'x') + "\n%%EOF\n";  // a 60 KB invoice
  constexpr int kRequests = 300;
  std::vector<double> rounds;
  std::size_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      auto r = ocr::baidu_ocr_vat_invoice(client, pdf);
      if (!r) {
        std::fprintf(stderr, "request failed: %s\n", r.error().c_str());
        return 1;
      }
      sink += ocr::format_vat_goods_lines(*r).size();
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    rounds.push_back(took.count() / kRequests);
  }
  std::sort(rounds.begin(), rounds.end());
  if (sink == 0) std::fprintf(stderr, "nothing rendered\n");
  fmt::print("bench ocr_client_overhead: {:.4f} ms/request\n", rounds[rounds.size() / 2]);
}
