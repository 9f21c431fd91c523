/*
 * Turns the written forms of a date on travel documents into one "YYYY-MM-DD" text, and picks a
 * date, a city and an amount out of OCR text. Dates are read in two steps: normalize_date_text
 * rearranges a form it knows and hands back anything else unchanged, then canonical_ymd_date
 * decides whether the result is a real day from 2000 to 2100. A caller needs both steps. OCR text
 * goes through pattern lists in priority order, and each date found ends in the same check. The
 * one state that changes between calls is the pattern cache, under its mutex.
 */
#include "ai/trip_cluster/trip_dates.h"

#include "logger/logger.h"
#include "util/regex.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <map>
#include <mutex>

namespace kvr::ai::trip_cluster {
namespace {

// Order is priority: find_city_in_text returns the first name in this list that occurs in the
// text, not the one that occurs earliest. A name that contains another must stand before it, as
// 马鞍山 does before 鞍山. The size must match the number of names, since a missing one would leave an
// empty view, which is found in every text.
constexpr std::array<std::string_view, 200> kTripCityNames = {
    "北京", "上海", "广州", "深圳", "成都", "重庆", "杭州", "武汉", "西安", "天津", "苏州", "南京", "郑州", "长沙",
    "东莞", "沈阳", "青岛", "合肥", "佛山", "昆明", "福州", "无锡", "厦门", "哈尔滨", "长春", "南昌", "济南", "大连",
    "贵阳", "温州", "石家庄", "泉州", "南宁", "金华", "常州", "珠海", "惠州", "嘉兴", "南通", "中山", "保定", "兰州",
    "台州", "徐州", "太原", "绍兴", "烟台", "廊坊", "潍坊", "义乌", "扬州", "海口", "汕头", "临沂", "唐山", "镇江",
    "盐城", "湖州", "赣州", "漳州", "揭阳", "江门", "桂林", "邯郸", "泰州", "济宁", "呼和浩特", "咸阳", "芜湖",
    "三亚", "阜阳", "淮安", "遵义", "银川", "衡阳", "上饶", "柳州", "淄博", "莆田", "绵阳", "湛江", "商丘", "宜昌",
    "沧州", "连云港", "南阳", "蚌埠", "驻马店", "滁州", "邢台", "潮州", "秦皇岛", "肇庆", "荆州", "周口", "马鞍山",
    "清远", "宿州", "威海", "九江", "新乡", "信阳", "襄阳", "岳阳", "安庆", "菏泽", "宜春", "黄冈", "泰安", "宿迁",
    "株洲", "宁德", "鞍山", "南充", "六安", "大庆", "舟山", "宜宾", "亳州", "常德", "晋中", "孝感", "丽水", "平顶山",
    "吉林", "龙岩", "枣庄", "郴州", "日照", "衢州", "鄂尔多斯", "包头", "邵阳", "玉林", "榆林", "西宁", "德阳",
    "泸州", "临汾", "南平", "焦作", "宣城", "毕节", "淮南", "黔南", "滨州", "黔东南", "茂名", "三明", "湘潭", "梅州",
    "乐山", "黄石", "韶关", "衡水", "怀化", "张家口", "永州", "十堰", "曲靖", "宝鸡", "景德镇", "北海", "娄底", "吉安",
    "汕尾", "锦州", "咸宁", "大同", "恩施", "营口", "长治", "赤峰", "抚州", "漯河", "眉山", "东营", "铜仁", "拉萨",
    "汉中", "黄山", "阳江", "大理", "盘锦", "达州", "吕梁", "承德", "红河", "百色", "丹东", "益阳", "濮阳", "河源",
    "铜陵", "鄂州", "内江", "梧州", "淮北", "安顺", "晋城"};

// Patterns compiled once per text, shared by every caller; a pattern that
// does not compile stays absent and is skipped.
const util::Regex* compiled(std::string_view pattern) {
  static std::mutex mutex;
  // Entries are never erased and map nodes do not move on insertion, so a returned pointer stays
  // valid after the lock is released. A failed pattern is stored as nullopt and so compiled only
  // once.
  static std::map<std::string, std::optional<util::Regex>, std::less<>> cache;
  std::lock_guard<std::mutex> g(mutex);
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    auto re = util::Regex::compile(pattern);
    it = cache.emplace(std::string(pattern), re ? std::optional<util::Regex>(std::move(*re)) : std::nullopt).first;
  }
  return it->second ? &*it->second : nullptr;
}

template <class T>
std::optional<T> read_number(std::string_view s, bool allow_minus) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  else if (!allow_minus && !s.empty() && s.front() == '-') return std::nullopt;
  if (s.empty() || s.front() == '+') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole part, so "15 10" is refused rather than cut to 15; a value too
  // large for T is refused too.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string two_digits(std::string_view part) {
  // The fallback of 1 would make up a day or month, so callers pass only parts known to be
  // numbers. The width is a minimum: 123 stays three digits and fails the later date check.
  auto v = read_number<unsigned>(part, false);
  return fmt::format("{:02}", v.value_or(1));
}

std::string ymd_from_groups(std::string_view y, std::string_view m, std::string_view d) {
  auto pad = [](std::string_view g) { return g.size() == 1 ? "0" + std::string(g) : std::string(g); };
  return std::string(y) + "-" + pad(m) + "-" + pad(d);
}

// Reads day, English month and two-digit year in any letter case: "5apr25" gives 2025-04-05. The
// day is checked against 31 only, so 31FEB25 comes out as 2025-02-31, which canonical_ymd_date
// refuses.
std::optional<std::string> compact_airline(std::string_view text) {
  const std::string upper = util::text::to_upper(util::text::trim(text));
  if (upper.empty()) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  auto parse = [&](std::string_view s) -> std::optional<std::string> {
    std::size_t i = 0;
    while (i < s.size() && i < 2 && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0 || s.size() != i + 5) return std::nullopt;
    int day = 0;
    for (std::size_t k = 0; k < i; ++k) day = day * 10 + (s[k] - '0');
    int month = 0;
    for (int k = 0; k < 12; ++k)
      if (s.substr(i, 3) == kMonths[k]) month = k + 1;
    const std::string_view yy = s.substr(i + 3, 2);
    if (month == 0 || day < 1 || day > 31 || yy[0] < '0' || yy[0] > '9' || yy[1] < '0' || yy[1] > '9')
      return std::nullopt;
    int y = (yy[0] - '0') * 10 + (yy[1] - '0');
    // Years 00 to 69 become 2000 to 2069; 70 to 99 become 1970 to 1999, which is_valid_ymd_date
    // refuses.
    y += y < 70 ? 2000 : 1900;
    return fmt::format("{:04}-{:02}-{:02}", y, month, day);
  };
  if (auto r = parse(upper)) return r;
  if (upper.size() == 6 || upper.size() == 7) return parse("0" + upper);
  return std::nullopt;
}

// Year-first, two-digit-year and four-digit-year-last readings of three parts.
std::optional<std::string> three_part_form(const std::vector<std::string_view>& p) {
  if (p.size() != 3) return std::nullopt;
  std::string_view y, m = p[1], d;
  std::string year;
  // Part lengths alone choose the reading, and the middle part is the month in each: 2024/3/5 is
  // year first, 15/04/25 gives 2025-04-15. A two-digit year is read only in last place.
  if (p[0].size() == 4) {
    year = std::string(p[0]);
    d = p[2];
  } else if (p[2].size() == 2) {
    year = "20" + std::string(p[2]);
    d = p[0];
  } else if (p[2].size() == 4) {
    year = std::string(p[2]);
    d = p[0];
  } else {
    return std::nullopt;
  }
  // A part that is not a number gives no date rather than a made-up day 1.
  if (!read_number<unsigned>(m, false) || !read_number<unsigned>(d, false)) return std::nullopt;
  return year + "-" + two_digits(m) + "-" + two_digits(d);
}

// The text without a time of day after its date ("2024-03-15 10:20").
std::string_view without_time(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ' ' && s[i] != 'T') continue;
    std::string_view rest = s.substr(i + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Left in place, the time would join the last part as "15 10:20", which is not a number, and
    // the date would be lost.
    if (digits >= 1 && digits <= 2 && digits < rest.size() && rest[digits] == ':') return s.substr(0, i);
  }
  return s;
}

}  // namespace

bool is_valid_ymd_date(std::string_view text) {
  auto parts = util::text::split(text, "-");
  if (parts.size() != 3) return false;
  auto y = read_number<std::int32_t>(parts[0], true);
  auto m = read_number<std::uint32_t>(parts[1], false);
  auto d = read_number<std::uint32_t>(parts[2], false);
  if (!y || !m || !d) return false;
  if (*y < 2000 || *y > 2100 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return false;
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2100 is in range but not a leap year, so 2100-02-29 is refused, while 2000-02-29 passes by the
  // 400 rule.
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const unsigned limit = *m == 2 && leap ? 29 : kDays[*m - 1];
  return *d <= limit;
}

// Pads to fixed width (2024-3-5 becomes 2024-03-05), so comparing the texts compares the days. The
// parses can be dereferenced because is_valid_ymd_date has just made the same ones.
std::optional<std::string> canonical_ymd_date(std::string_view text) {
  if (!is_valid_ymd_date(text)) return std::nullopt;
  auto parts = util::text::split(text, "-");
  return fmt::format("{:04}-{:02}-{:02}", *read_number<std::int32_t>(parts[0], true),
                     *read_number<std::uint32_t>(parts[1], false), *read_number<std::uint32_t>(parts[2], false));
}

// The 年月日 form is found anywhere in the text, while the separated forms need the whole text, less
// a time of day, to split into three parts.
std::string normalize_date_text(std::string_view text) {
  if (auto r = compact_airline(text)) return *r;
  if (text.find("年") != std::string_view::npos && text.find("月") != std::string_view::npos &&
      text.find("日") != std::string_view::npos) {
    if (const auto* re = compiled(R"((\d{4})年(\d{1,2})月(\d{1,2})日)"))
      if (auto m = re->find(text)) return std::string(m->str(1)) + "-" + two_digits(m->str(2)) + "-" + two_digits(m->str(3));
  }
  const std::string_view date = without_time(text);
  if (date.find('/') != std::string_view::npos)
    if (auto r = three_part_form(util::text::split(date, "/"))) return *r;
  if (auto r = three_part_form(util::text::split(date, "-"))) return *r;
  return std::string(text);
}

std::optional<std::string> normalize_trip_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = normalize_date_text(*text);
  if (auto canonical = canonical_ymd_date(out)) return canonical;
  logger::info(fmt::format("[TripCluster] 日期标准化失败: {} -> {}", *text, out));
  return std::nullopt;
}

std::optional<std::string> first_valid_date(std::string_view text, const std::vector<std::string_view>& patterns,
                                            CaptureRule rule) {
  // Each pattern is tried on its first match only: when that is no real day, the search goes on
  // with the next pattern, not with a later match of the same one.
  for (std::string_view pattern : patterns) {
    const util::Regex* re = compiled(pattern);
    if (!re) continue;
    auto m = re->find(text);
    if (!m) continue;
    std::string built;
    if (m->size() >= 4) {
      built = ymd_from_groups(m->str(1), m->str(2), m->str(3));
    } else if (m->size() >= 2) {
      // Normalise can turn a day-first capture round (15-04-25 to 2025-04-15). The other rule only
      // swaps slashes for dashes, so its capture must already be year first.
      if (rule == CaptureRule::Normalise) {
        built = normalize_date_text(m->str(1));
      } else {
        built = std::string(m->str(1));
        std::replace(built.begin(), built.end(), '/', '-');
      }
    }
    if (auto canonical = canonical_ymd_date(built)) return canonical;
  }
  return std::nullopt;
}

std::optional<std::string> find_city_in_text(std::string_view text) {
  for (std::string_view city : kTripCityNames)
    if (text.find(city) != std::string_view::npos) return std::string(city);
  return std::nullopt;
}

OcrTripFields extract_ocr_trip_fields(const std::optional<std::string>& text) {
  OcrTripFields out;
  if (!text) return out;
  static const std::vector<std::string_view> kLabelled = {
      R"(发票日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))", R"(开票日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))",
      R"(日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))",     R"(出发日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))",
      R"(入住日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))", R"(离店日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))",
      R"(发车日期[：:]?\s*(\d{4}[-/]\d{2}[-/]\d{2}))",   R"(发车日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))",
      R"(日期[：:]?\s*(\d{4})年(\d{1,2})月(\d{1,2})日)", R"(开票日期[：:]?\s*(\d{4})年(\d{1,2})月(\d{1,2})日)",
      R"(出发日期[：:]?\s*(\d{4})年(\d{1,2})月(\d{1,2})日)"};
  static const std::vector<std::string_view> kFallback = {R"((\d{4}[-/]\d{2}[-/]\d{2}))",
                                                          R"((\d{4})年(\d{1,2})月(\d{1,2})日)"};
  out.date = first_valid_date(*text, kLabelled, CaptureRule::Normalise);
  // Takes dates the labelled patterns pass over, such as 发票日期 followed by 2024-03-15, where they
  // want two digits and a separator right after the label. The date may stand anywhere in the
  // text.
  if (!out.date) out.date = first_valid_date(*text, kFallback, CaptureRule::Slash);
  out.city = find_city_in_text(*text);
  static const std::vector<std::string_view> kAmounts = {R"(金额[：:]\s*([\d.]+))", R"(总额[：:]\s*([\d.]+))",
                                                         R"(合计[：:]\s*([\d.]+))", R"(¥\s*([\d.]+))",
                                                         R"(CNY\s*([\d.]+))"};
  // List order decides, not position in the text: a 金额 sum beats a ¥ sum printed above it. The
  // amount stays the captured text, with no numeric check.
  for (std::string_view p : kAmounts) {
    const util::Regex* re = compiled(p);
    if (!re) continue;
    if (auto m = re->find(*text); m && m->has(1)) {
      out.amount = std::string(m->str(1));
      break;
    }
  }
  return out;
}

}  // namespace kvr::ai::trip_cluster
