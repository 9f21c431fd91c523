// Times one recognition through the OCR client against the loopback fake
// (form encoding, request, reply reading and rendering; the token is cached).
// Prints the median time per request over five rounds.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "baidu_ocr/client.h"
#include "baidu_ocr/readers.h"
#include "baidu_ocr/vat_invoice.h"
#include "support/bench_support.h"
#include "support/ocr_fake.h"

namespace ocr = kvr::baidu_ocr;

int main() {
  kvr::test::OcrFake fake;
  fake.set_record_bodies(false);
  ocr::BaiduOcrClient client("bench-key", "bench-secret", {.base_url = fake.base_url()});
  const std::string pdf = "%PDF-1.4\n" + std::string(60 * 1024, 'x') + "\n%%EOF\n";  // a 60 KB invoice
  constexpr int kRequests = 300;
  std::size_t sink = 0;
  const double round_ms = kvr::bench::median_ms(5, [&] {
    for (int i = 0; i < kRequests; ++i) {
      auto r = ocr::baidu_ocr_vat_invoice(client, pdf);
      if (!r) kvr::bench::die("request failed: " + r.error());
      sink += ocr::format_vat_goods_lines(*r).size();
    }
  });
  if (sink == 0) std::fprintf(stderr, "nothing rendered\n");
  kvr::bench::print_figure("ocr_client_overhead", round_ms / kRequests, 4, "ms/request");
}
