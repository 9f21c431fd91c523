/*
 * Holds both ends of the exchange with the language model that writes SQL. The system prompt is a
 * fixed opening, the schema text and fixed rules with examples, with the current date filled in,
 * and the user prompt wraps the question. On the way back, the JSON object is cut out of the reply
 * and read into an Nl2SqlResponse, whose field names must match the JSON keys that the prompt's
 * examples teach.
 */
#include "ai/nl2sql/sql_prompt.h"

#include "util/json_reader.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::ai::nl2sql {

// Maps the JSON keys to the members. It stands in the namespace of Nl2SqlResponse, outside the
// unnamed one, so that argument-dependent lookup through std::type_identity can find it from the
// JSON reader's namespace.
constexpr auto json_record(std::type_identity<Nl2SqlResponse>) {
  using namespace kvr::util::json;
  return record<Nl2SqlResponse>("Nl2SqlResponse", field("sql", &Nl2SqlResponse::sql),
                                field("detail_sql", &Nl2SqlResponse::detail_sql));
}

namespace {

// Ends with the heading of the schema section, so the schema text has to follow directly.
constexpr std::string_view kFirstPart =
    "你是KVR系统的NL2SQL转换助手。请将用户的自然语言查询转换为标准的SQLite查询语句。\n"
    "\n"
    "## 数据库表结构\n";

// Amounts of the source tables are text that may hold thousands separators
// ("1,280.00"), so the prompt teaches the REPLACE idiom; tables with
// deleted_at are those of the schema; BLOB columns are never selected.
constexpr std::string_view kSecondPart = R"(

## SQL生成规则
1. **只使用SELECT查询**，禁止使用INSERT、UPDATE、DELETE、DROP、ALTER等修改操作
2. **查询结果限制**：使用LIMIT 100避免返回过多数据
3. **日期格式**：SQLite中日期格式使用'YYYY-MM-DD'
4. **金额处理**：total_amount字段是TEXT类型，可能带千位分隔符（如"1,280.00"），如需计算使用CAST(REPLACE(total_amount, ',', '') AS REAL)
5. **删除数据过滤**：只有源业务表（archive_tickets, hotel_invoices, hotel_folios, flight_tickets, train_tickets, dining_invoices, ride_hailing_invoices, ride_hailing_itineraries, ride_hailing_trips, trip_clusters, hotel_stays）有deleted_at字段，cluster_tickets 和 DWD/DWS层表（dwd_* 和 dws_*）没有deleted_at字段，**这些表不需要加deleted_at IS NULL条件**
6. **使用正确的表关联**：根据业务逻辑使用JOIN
7. **时间过滤**：优先使用票据自身的日期字段，如hotel_invoices.invoice_date, hotel_stays.stay_start_date, flight_tickets.departure_date, train_tickets.departure_date, dining_invoices.invoice_date
8. **不要查询二进制字段**：不要使用 SELECT *，只列出需要的字段，不要选择 BLOB 字段（如 trip_clusters.summary_embedding）

## SQL示例

### 示例1：统计3月份酒店花费
用户查询：3月份酒店花了多少钱
{"sql": "SELECT COALESCE(SUM(CAST(REPLACE(hf.total_amount, ',', '') AS REAL)), 0) as total_hotel_amount FROM hotel_folios hf WHERE hf.deleted_at IS NULL AND hf.check_in_date >= '2026-03-01' AND hf.check_in_date <= '2026-03-31'"}

### 示例2：列出3月份机票
用户查询：3月份去过哪些地方
{"sql": "SELECT ft.ticket_record_id, ft.origin, ft.destination, ft.departure_date, ft.total_amount FROM flight_tickets ft WHERE ft.deleted_at IS NULL AND ft.departure_date >= '2026-03-01' AND ft.departure_date <= '2026-03-31' LIMIT 100"}

### 示例3：统计餐饮
用户查询：3月份餐饮花了多少钱
{"sql": "SELECT COALESCE(SUM(CAST(REPLACE(di.total_amount, ',', '') AS REAL)), 0) as total_dining_amount FROM dining_invoices di WHERE di.deleted_at IS NULL AND di.invoice_date >= '2026-03-01' AND di.invoice_date <= '2026-03-31'"}

### 示例4：查询出差单元（使用源表）
用户查询：4月份去上海的出差行程
{"sql": "SELECT tc.cluster_id, tc.cluster_name, tc.start_date, tc.end_date, tc.city_name, tc.total_tickets, tc.total_amount FROM trip_clusters tc WHERE tc.deleted_at IS NULL AND tc.city_name LIKE '%上海%' AND tc.start_date >= '2026-04-01' AND tc.start_date <= '2026-04-30' LIMIT 100"}

### 示例5：统计重复航线（使用DWD表，无 deleted_at）
用户查询：今年哪些航线坐过两次以上
{"sql": "SELECT origin, destination, COUNT(*) AS trip_count FROM dwd_transport_leg WHERE leg_type = 'flight' AND depart_date >= '2026-01-01' AND depart_date <= '2026-12-31' GROUP BY origin, destination HAVING COUNT(*) >= 2 ORDER BY trip_count DESC LIMIT 100"}

## 生成约束
1. **禁止生成危险的SQL**：如带DROP、DELETE、ALTER、INSERT、UPDATE的SQL
2. **使用COALESCE处理NULL值**，避免返回NULL
3. **使用LIKE进行模糊匹配**，注意百分号的位置
4. **相对时间推断**：今天是{today}（本地日期），相对时间以此为准
   - "上个月" = 当前月份-1，如当前5月则上个月为4月
   - "本周" = 当前周一开始到周日
   - "过去N天/月" = 从当前日期往前推N天/月
5. **时间范围过滤规则（非常重要）**：
   - 对于酒店住宿：优先使用 hotel_folios 表的 check_in_date 判断月份
   - 对于出差行程(trip_clusters)：使用 start_date 判断月份，不要用 end_date
   - 原因：住宿/行程可能跨月，只要入住/开始时间在目标月份就算
   - 正确示例：hf.check_in_date >= '2026-04-01' AND hf.check_in_date <= '2026-04-30'
   - 错误示例：hf.check_out_date <= '2026-04-30'（会漏掉4月入住5月离店的记录）
6. **酒店住宿查询优先级**：
   - 优先使用 hotel_folios 表（水单数据），和前端展示保持一致
   - 计算晚数使用：CAST(JULIANDAY(check_out_date) - JULIANDAY(check_in_date) AS INTEGER)
   - 城市过滤使用：hf.hotel_name LIKE '%城市名%'
7. **餐饮发票查询规则**：
   - 查询餐饮发票使用 dining_invoices 表
   - 时间过滤使用 di.invoice_date
   - 商家名称过滤使用 di.seller_name LIKE '%商家名%'
   - 金额使用 CAST(REPLACE(di.total_amount, ',', '') AS REAL)
8. **火车票查询规则**：
   - 查询火车票使用 train_tickets 表
   - 时间过滤使用 tt.departure_date
   - 出发站过滤使用 tt.departure_station LIKE '%站名%'
   - 到达站过滤使用 tt.arrival_station LIKE '%站名%'
)";

}  // namespace

// Joins the parts in the order opening, schema, rules. `today` goes in as given; the rules tell
// the model to write dates as YYYY-MM-DD, so the caller should pass that form.
std::string build_nl2sql_system_prompt(std::string_view schema_text, std::string_view today) {
  std::string second(kSecondPart);
  // Spliced in by search because the examples contain JSON braces, which fmt::format would take
  // for replacement fields. 7 is the length of "{today}", which occurs once. The search covers
  // only the rules, so the same characters in the schema text stay as they are.
  if (auto at = second.find("{today}"); at != std::string::npos) second.replace(at, 7, today);
  std::string out(kFirstPart);
  out += schema_text;
  out += second;
  return out;
}

// The question is appended unchanged, after a blank line that sets it off from the instruction.
std::string build_nl2sql_user_prompt(std::string_view question) {
  return "请将以下查询转换为SQL：\n\n" + std::string(question);
}

// Returns nullopt on success and otherwise the reason as text. `out` is assigned only after a
// complete parse, so a failed call leaves the caller's value as it was.
std::optional<std::string> extract_reply_json(std::string_view reply, Nl2SqlResponse& out) {
  const std::string_view text = util::text::trim(reply);
  // From the first opening to the last closing brace, which drops code fences and remarks around
  // the object and keeps nested braces. For the reply `SQL: {"sql":"x"} ok` open is 5 and close is
  // 15, so 11 characters are parsed. A reply with two objects reaches the parser as one piece.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  // Also catches a closing brace that comes before the first opening one, where the length below
  // would wrap around as an unsigned number.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::string("无法从响应中提取JSON");
  auto parsed = util::json::read<Nl2SqlResponse>(text.substr(open, close - open + 1));
  if (!parsed) return "JSON解析失败：" + parsed.error().to_string();
  out = std::move(*parsed);
  return std::nullopt;
}

}  // namespace kvr::ai::nl2sql
