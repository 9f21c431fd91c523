// Times the flight and ride-hailing document parsers over 10,000 generated
// document texts (standard itineraries, agency invoices, ride itineraries).
// Prints the median time per document over five rounds.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pdf_extractor/flight_dispatch.h"
#include "pdf_extractor/ride_itinerary.h"
#include "support/bench_support.h"

namespace pe = kvr::pdf_extractor;

namespace {

// Three generators fill fixed templates with random fields, and main lays their texts out in
// rotation by index modulo 3. The timed loop uses the same remainder to pick the parser, 2 for
// rides and the rest for flights, so both places must change together. All texts exist before the
// first round, which leaves only parsing in the measurement.
constexpr int kDocuments = 10'000;

std::string standard_text(std::mt19937& rng) {
  static const char* names[] = {"张三", "李小四", "王五", "欧阳娜娜"};
  static const char* cities[] = {"北京首都 PEK", "上海虹桥 SHA", "广州白云 CAN", "成都天府 TFU"};
  return std::string("航空运输电子客票行程单\n旅客姓名：") + names[rng() % 4] +
         "   有效身份证件号码 110101199001011234\n自：" + cities[rng() % 4] + "\n至：" + cities[rng() % 4] +
         "\n承运人 航班号 座位等级 日期 时间\n东航 MU5" + std::to_string(100 + rng() % 900) +
         " Y 2024-03-0" + std::to_string(1 + rng() % 9) + " 08:30\n电子客票号码：78" +
         std::to_string(10000000000ULL + rng() % 1000000) + "\n合计 CNY " + std::to_string(500 + rng() % 3000) +
         ".00\n填开单位：某某航空服务有限公司\n填开日期：2024-03-01\n";
}

std::string agency_text(std::mt19937& rng) {
  // Only the invoice and ticket numbers vary. Neither is zero-padded, so their lengths differ
  // between documents.
  return "INVOICE\nInvoice No. INV" + std::to_string(rng() % 100000) +
         "\nDate: 2024/03/12\n1. Online Dom Air Ticket\nZHANG/SAN MR 781-" + std::to_string(rng() % 1000000000) +
         "\nOrigin Destination Departure Arrival Airline Flight Class\n"
         "1. BEIJING SHANGHAI 12MAR/0800 12MAR/1015 MU 5101 Y\nTax Detail: CN 50.00\nTA NO: 5566\n"
         "DEPT CODE: charge to 8899\nCC CODE: 12\nEMP NO: 1001\nSales AMY WANG\nOnline Dom Air\nTotal: CNY 1,560.00\n";
}

std::string ride_text(std::mt19937& rng) {
  // The header's count and total must agree with the rows below: 4 trips at 45.60 make 182.40.
  std::string t =
      "滴滴出行 行程单\n申请日期：2024-06-01\n行程起止日期：2024-05-01 至 2024-05-31\n手机号 13912345678\n"
      "共 4 笔行程，合计 182.40 元\n序号 车型 上车时间 城市 起点 终点 里程[公里] 金额[元] 备注\n";
  for (int i = 1; i <= 4; ++i) {
    // Each row breaks the car type across two lines and puts a space inside the time, as in "12:
    // 37", so the parser has to rejoin both.
    t += std::to_string(i) + " 滴滴特\n快 05-0" + std::to_string(i) + " 12: 3" + std::to_string(rng() % 10) +
         " 周三 北京市 朝阳区|望京SOHO 海淀区|中关村 " + std::to_string(5 + rng() % 20) + ".3 45.60\n";
  }
  return t + "页码：1/1\n";
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  std::vector<std::string> docs;
  docs.reserve(kDocuments);
  for (int i = 0; i < kDocuments; ++i) {
    switch (i % 3) {
      case 0: docs.push_back(standard_text(rng)); break;
      case 1: docs.push_back(agency_text(rng)); break;
      default: docs.push_back(ride_text(rng)); break;
    }
  }
  std::size_t sink = 0;
  const double round_ms = kvr::bench::median_ms(5, [&] {
    for (int i = 0; i < kDocuments; ++i) {
      if (i % 3 == 2) sink += pe::parse_ride_hailing_itinerary_text(docs[i]).trips.size();
      else sink += pe::parse_flight_itinerary_pdf(docs[i]).passenger_name.has_value();
    }
  });
  if (sink == 0) std::fprintf(stderr, "nothing parsed\n");
  // The median is taken over whole rounds and then divided, so a round of 500 ms prints as 0.05 ms
  // per document.
  kvr::bench::print_figure("document_parsing", round_ms / kDocuments, 4, "ms/document");
}
