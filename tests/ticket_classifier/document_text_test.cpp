// What a real PDF's text says it is. An invoice's own number with 价税合计,
// the railway's or airline's e-invoice title, or an invoice's own title with
// its own number, 开票日期 and an amount, is an invoice whatever words it
// holds (a folio's or itinerary's line about its invoice is no title); folio and ride itinerary words win over a 开票日期 that
// only quotes the invoice the hotel or ride service issued; an invoice's
// own number with 开票日期 and nothing else is an invoice.
#include "ticket_classifier/document_text.h"

#include "pdf_extractor/pdf_text.h"
#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

namespace kvr::ticket_classifier {
namespace {

// Runs the lines through a real PDF and back, so the tests judge the text as the extractor yields
// it, with whatever spacing and line breaks that brings, and not the literals themselves.
std::string pdf_text_of(const std::vector<std::string>& lines) {
  auto text = pdf_extractor::pdf_plain_text(test_support::make_text_pdf(lines));
  // The streamed error() is evaluated just when the check fails, so it is not called on a result
  // that holds text.
  EXPECT_TRUE(text) << text.error();
  // EXPECT_TRUE has already recorded a failed extraction; the empty fallback lets the remaining
  // cases run instead of ending the test.
  return text.value_or("");
}

// The cases work as near pairs: documents that share most of their words but differ in the one
// thing that must decide. When a rule changes, look at both sides of a pair. A remark with 水单号,
// 入住, 离店 and 房费 stays an invoice because 价税合计 stands beside its 发票号码, while the same stay words
// win once that total is missing and no invoice title is there.
TEST(DocumentText, TheKindATextTells) {
  // Shared by cases that expect Folio, Invoice and Unknown, so the number itself cannot explain a
  // result; the words around it must.
  const std::string n = "26332000000077101";
  // The order of lines matters, since a title counts near the top of the document and not further
  // down.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    DocumentKind kind;
  };
  // Two pairs show that 关联发票号码 is not the document's own number, although it contains 发票号码. With
  // just a number and 开票日期, the plain label gives Invoice and the longer one Unknown. Under the
  // same taxi title, the plain label gives Invoice, while the longer one leaves 上车 and 下车 to
  // decide and gives RideItinerary. The older air form stays Unknown even when its text holds both
  // 行程单 and 上车, so its title must be kept apart from ride words as well as from the e-invoice
  // title that merely contains it.
  const std::vector<Case> cases = {
      {"a folio printing its invoice's number and date",
       {"酒店名称: 杭州湖滨测试酒店", "水单号: 88015555", "入住日期: 2026-10-31", "离店日期: 2026-11-02",
        "发票号码：" + n, "开票日期：2026年11月02日", "总金额: 1280.00"},
       DocumentKind::Folio},
      {"an English folio printing them",
       {"Hangzhou Lakeside Hotel Guest Folio", "Arrival 2026-10-31", "Departure 2026-11-02", "发票号码：" + n,
        "开票日期：2026-11-02", "Total CNY 1280.00"},
       DocumentKind::Folio},
      {"a folio of room charges only",
       {"杭州湖滨测试酒店", "发票号码：" + n, "开票日期：2026年11月02日", "10-31 房费 640.00", "11-01 房费 640.00"},
       DocumentKind::Folio},
      {"a ride itinerary printing its invoice's number and date",
       {"曹操出行 行程单", "发票号码：26312000000033301", "开票日期：2026年11月02日",
        "上车时间 2026-11-01 08:00 起点 西湖 下车 虹桥站", "合计 50.00元"},
       DocumentKind::RideItinerary},
      {"a hotel invoice whose remarks print the folio and the stay",
       {"电子发票（普通发票）", "发票号码: " + n, "开票日期: 2026年11月02日",
        "备注: 水单号 88015555 入住 2026-10-31 离店 2026-11-02 房费", "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"},
       DocumentKind::Invoice},
      {"an invoice made out to a person",
       {"电子发票（普通发票）", "发票号码: " + n, "开票日期: 2026年11月02日", "购买方信息 名称: 张三",
        "销售方名称: 杭州湖滨测试酒店有限公司", "项目名称 *住宿服务*住宿费 入住 10-31 离店 11-02",
        "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"},
       DocumentKind::Invoice},
      {"a tax-exempt dining invoice",
       {"电子发票（普通发票）", "发票号码: 26332000000066101", "开票日期: 2026年11月02日",
        "销售方名称: 杭州湖滨测试酒店有限公司", "项目名称 *餐饮服务*餐费 税率 免税 税额 ***",
        "价税合计（大写） 叁佰捌拾陆圆整 （小写）¥386.00"},
       DocumentKind::Invoice},
      {"a railway e-invoice",
       {"电子发票（铁路电子客票）", "发票号码: 26339000000012345", "开票日期: 2026年11月03日", "杭州东站 G20 北京南站",
        "2026年11月03日 07:00开 06车12F号 二等座", "票价: ￥538.00", "电子客票号: 1234567890123456789012"},
       DocumentKind::Invoice},
      {"an airline e-invoice with bilingual headers",
       {"电子发票(航空运输电子客票行程单)", "发票号码: 26312000000055501", "开票日期: 2026年11月01日",
        "旅客姓名: 王五", "出发 DEPARTURE 杭州萧山", "到达 ARRIVAL 北京首都", "合计: CNY 1180.00"},
       DocumentKind::Invoice},
      {"an invoice's own number and date alone",
       {"发票号码: " + n, "开票日期: 2026年11月02日", "销售方名称: 杭州湖滨测试酒店有限公司"}, DocumentKind::Invoice},
      {"a date quoting another invoice's number",
       {"关联发票号码: " + n, "开票日期: 2026年11月02日"}, DocumentKind::Unknown},
      {"a taxi invoice with its pick-up and drop-off",
       {"上海市出租汽车统一发票", "发票代码: 131002400111", "发票号码: 08726451", "开票日期: 2026年11月05日",
        "车号: 沪B12345", "上车 08:12 下车 08:41", "单价 3.50 里程 11.2", "金额: ¥45.00"},
       DocumentKind::Invoice},
      {"a machine-printed hotel invoice listing the stay",
       {"浙江省通用机打发票", "发票代码: 133002400222", "发票号码: 01452678", "开票日期: 2026-04-12",
        "付款方: 杭州云栖科技有限公司", "项目 房费 入住 2026-04-10 离店 2026-04-12", "合计金额（小写）: ¥600.00"},
       DocumentKind::Invoice},
      {"a VAT invoice under its own title",
       {"增值税电子普通发票", "发票代码: 033002100611", "发票号码: 07331529", "开票日期: 2026年11月02日",
        "项目名称 *住宿服务*房费 入住 10-31 离店 11-02", "合计 ¥56.50"},
       DocumentKind::Invoice},
      {"an invoice's title without its own number",
       {"上海市出租汽车统一发票", "关联发票号码：08726451", "开票日期: 2026年11月05日", "上车 08:12 下车 08:41",
        "金额: ¥45.00"},
       DocumentKind::RideItinerary},
      {"a folio with its hotel's name on top, printing its invoice's number and date",
       {"杭州西溪测试酒店", "宾客姓名: 李四", "到店: 2026-04-02", "离店: 2026-04-04", "04-02 房费 480.00",
        "04-03 房费 480.00", "发票号码：26332000000087000031", "开票日期：2026年04月04日", "合计: ¥960.00"},
       DocumentKind::Folio},
      {"a folio whose footer asks for the invoice",
       {"杭州西溪测试酒店", "宾客账单", "到店: 2026-04-02", "离店: 2026-04-04", "发票号码：26332000000087000031",
        "开票日期：2026年04月04日", "合计: ¥960.00", "如需报销请凭发票"},
       DocumentKind::Folio},
      {"a Hilton folio naming itself the stay's invoice information",
       {"希尔顿测试酒店", "Hilton Test Hotel", "INFORMATION INVOICE 账单/发票", "宾客姓名: 李四", "到店: 2026-04-02",
        "离店: 2026-04-04", "发票号码：26332000000093000101", "开票日期：2026年04月04日", "合计: ¥960.00"},
       DocumentKind::Folio},
      {"a folio whose fourth line asks for the invoice",
       {"希尔顿测试酒店", "Hilton Test Hotel", "宾客姓名: 李四", "本账单仅供核对，报销请凭发票", "到店: 2026-04-02",
        "离店: 2026-04-04", "发票号码：26332000000093000101", "开票日期：2026年04月04日", "合计: ¥960.00"},
       DocumentKind::Folio},
      {"a ride itinerary naming its invoice on top",
       {"曹操出行", "本行程单对应电子发票", "发票号码：26312000000093000102", "开票日期：2026年04月10日",
        "1 经济型 04-10 08:15 上海市 人民广场 虹桥站 18.2 ¥45.60", "合计 45.60元"},
       DocumentKind::RideItinerary},
      {"an air itinerary of the older form",
       {"航空运输电子客票行程单", "发票号码: 2633100012", "填开日期: 2026-11-01", "旅客姓名: 王五",
        "合计: CNY 1180.00", "电子客票号码: 7812345678901"},
       DocumentKind::Unknown},
      {"an air itinerary of the older form printing no number",
       {"航空运输电子客票行程单", "旅客姓名: 王五", "自 上海虹桥 至 北京首都 MU5101", "填开日期: 2026-11-01",
        "合计: CNY 1,410.00", "电子客票号码: 7812345678901", "行程单 上车前请核对"},
       DocumentKind::Unknown},
  };
  for (const auto& c : cases) {
    // Also names the case when the failure is recorded inside pdf_text_of, which does not know
    // which case it is serving.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document_kind_in_text(pdf_text_of(c.lines)), c.kind);
  }
}

// Which of a document's first lines is an invoice's own title: a document
// printing its own number, 开票日期 and an amount beside a stay's dates is an
// invoice under such a title and a folio under any other line.
TEST(DocumentText, AnInvoicesOwnTitleAmongTheFirstLines) {
  // title stands for the expected kind: true means Invoice, false means Folio.
  struct Case {
    const char* line;
    bool title;
  };
  // A title may be followed by 发票联, bare or in half-width or full-width parentheses, or by the
  // 发票代码 label on the same line. Ending in 发票 is not enough: 报销请凭发票, 行程单与电子发票 and the bare word 发票
  // do so and must be refused, or a folio that mentions its invoice would turn into one.
  const std::vector<Case> cases = {
      {"上海市出租汽车统一发票", true},
      {"上海市出租汽车统一发票 发票联", true},
      {"北京市出租汽车专用发票", true},
      {"浙江省通用机打发票（发票联）", true},
      {"浙江省通用机打发票(发票联)", true},
      {"通用机打发票", true},
      {"增值税电子普通发票 发票代码: 033002100611", true},
      {"INFORMATION INVOICE 账单/发票", false},
      {"账单/发票", false},
      {"本账单仅供核对，报销请凭发票", false},
      {"本账单仅供核对 报销请凭发票", false},
      {"本行程单对应电子发票", false},
      {"账单/发票信息", false},
      {"宾客账单 GUEST FOLIO", false},
      {"发票", false},
      {"水单 发票", false},
      {"凭此单至前台换取发票", false},
      {"行程单与电子发票", false},
      {"如需开具发票：请联系前台开具发票", false},
      {"电子账单及电子发票", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Everything but the second line is fixed, so that line alone moves the result. The rest holds
    // enough for either answer: number, 开票日期 and an amount for an invoice, 房费, 入住 and 离店 for a
    // folio. The amount is labelled 合计金额 and not 价税合计, because 价税合计 beside the number would make
    // an invoice without looking at the title.
    const std::vector<std::string> lines = {"杭州西溪测试酒店", c.line, "发票代码: 133002400222", "发票号码: 01452678",
                                            "开票日期: 2026-04-12", "项目 房费 入住 2026-04-10 离店 2026-04-12",
                                            "合计金额（小写）: ¥600.00"};
    EXPECT_EQ(document_kind_in_text(pdf_text_of(lines)), c.title ? DocumentKind::Invoice : DocumentKind::Folio);
  }
  // Only the first five lines hold a title.
  EXPECT_EQ(document_kind_in_text(pdf_text_of({"杭州西溪测试酒店", "宾客姓名: 李四", "房号: 0612", "入住 2026-04-10",
                                               "离店 2026-04-12", "上海市出租汽车统一发票", "发票号码: 01452678",
                                               "开票日期: 2026-04-12", "金额: ¥600.00"})),
            DocumentKind::Folio);
}

}  // namespace
}  // namespace kvr::ticket_classifier
