/*
 * Builds the text that tells the language model which warehouse tables exist, either from the live
 * catalogue or from a fixed description. The live path lists table names, reads the columns of the
 * dwd_ and dws_ ones, renders each as a Markdown table, sorts them into two sections and stores
 * the finished text in the schema cache, which later calls return directly. When the catalogue
 * gives nothing because of an error, the fixed text is returned and the cache stays empty. Both
 * paths share the opening heading and the list of table relations, so a change to either constant
 * shows in both texts.
 */
#include "ai/nl2sql/schema_prompt.h"

#include "db/schema_generator.h"

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvr::ai::nl2sql {

namespace {

constexpr std::string_view kHeading = "## KVR 数据库表结构（仅包含 DWD 明细层和 DWS 汇总层表）\n\n";

// Plain text that is not checked against the catalogue: the live path appends it whole, whichever
// tables were found. A renamed key column has to be changed here by hand.
constexpr std::string_view kRelations =
    "1. dwd_ticket_fact.ticket_record_id → archive_tickets.ticket_record_id → 原始业务表\n"
    "2. dwd_accommodation_stay.stay_id → dws_night_grain.stay_id（住宿→间夜摊销）\n"
    "3. dwd_transport_leg.leg_type 区分交通类型：flight / train / ride_trip\n"
    "4. dwd_cluster_ticket.cluster_id → trip_clusters.cluster_id\n"
    "5. dwd_trip_activity.cluster_id → trip_clusters.cluster_id\n"
    "6. DWS 表均由 DWD 表汇总计算而来，统计查询优先使用 DWS 表，明细查询使用 DWD 表\n";

// One section of the live text. The array has a fixed size so that the list can be constexpr; a
// group with fewer than six tables fills up with empty names.
struct Group {
  std::string_view heading;
  std::array<std::string_view, 6> tables;
};
// Decides which tables the live text shows and the order of its sections. Inside a section the
// order comes from the catalogue query instead: dws_day_amount_by_type is printed before
// dws_night_grain, although it stands second here.
constexpr std::array<Group, 2> kGroups{{
    {"DWD统计事实表", {"dwd_ticket_fact", "dwd_accommodation_stay", "dwd_transport_leg", "dwd_cluster_ticket", "", ""}},
    {"DWS统计汇总表",
     {"dws_night_grain", "dws_day_amount_by_type", "dws_day_stay_nights", "dws_day_transport", "dws_day_ticket_count",
      "dws_etl_watermark"}},
}};

// Gives the index into kGroups, which is also the index into the sections of
// generate_schema_prompt, or -1 for a table in no group, which is then left out. The empty filler
// names are skipped, so they match nothing, and the comparison is exact, including case.
int group_of(std::string_view table) {
  for (std::size_t g = 0; g < kGroups.size(); ++g)
    for (auto t : kGroups[g].tables)
      if (!t.empty() && t == table) return static_cast<int>(g);
  return -1;
}

struct ColumnInfo {
  std::string name;
  std::string col_type;
  bool not_null = false;
  bool primary_key = false;
};

// Renders one table as a heading and a Markdown table. A table without a description shows its own
// name in that place, and a column without one gets an empty cell, so a new column still reaches
// the model. A key column stay_id of type TEXT becomes a row starting "| stay_id (主键) | TEXT |".
std::string render_table(const std::string& name, const std::vector<ColumnInfo>& columns) {
  std::string out = "#### " + name + " — " + db::build_table_descriptions(name).value_or(name) + "\n";
  out += "| 字段名 | 类型 | 含义 |\n|--------|------|------|\n";
  for (const auto& c : columns) {
    out += "| " + c.name + (c.primary_key ? " (主键)" : "") + " | " + c.col_type + " | " +
           db::build_column_descriptions(name, c.name).value_or("") + " |\n";
  }
  return out;
}

}  // namespace

std::string generate_schema_prompt(util::sqlite::Connection& conn) {
  // An empty cache means that nothing was built yet: the text stored at the end holds at least the
  // heading, so it can't be mistaken for that.
  if (const auto& cached = db::schema_description_cache(); !cached.empty()) return cached;
  // Only real tables, not views or SQLite's internal tables. The fixed order gives the same prompt
  // text for the same schema.
  auto tables = conn.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  if (!tables) return fallback_schema_prompt();
  std::vector<std::string> names;
  for (;;) {
    auto has = tables->step();
    // An error before the first name counts as an unreadable catalogue and gives the fixed text. A
    // catalogue that reads well but holds no tables is no error: it yields the heading and the
    // relations alone.
    if (!has) {
      if (names.empty()) return fallback_schema_prompt();
      break;
    }
    if (!*has) break;
    if (tables->column_type(0) == SQLITE_TEXT) names.push_back(tables->column_text_or_empty(0));
  }

  // Rendered tables by group, parallel to kGroups. Collecting them first lets the loop below
  // follow catalogue order while the output follows group order.
  std::array<std::vector<std::string>, kGroups.size()> sections;
  for (const auto& name : names) {
    if (name.size() < 4 || !(name.starts_with("dwd_") || name.starts_with("dws_"))) continue;
    auto cols = conn.prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)");
    // A table whose columns can't be queried is left out, and the others are still described.
    if (!cols || !cols->bind(1, name)) continue;
    std::vector<ColumnInfo> columns;
    for (;;) {
      auto has = cols->step();
      if (!has || !*has) break;
      if (cols->column_type(0) != SQLITE_TEXT) continue;
      columns.push_back({cols->column_text_or_empty(0), cols->column_text_or_empty(1),
                         cols->column_int64(2).value_or(0) == 1, cols->column_int64(3).value_or(0) == 1});
    }
    // A table that yields no columns, for example one dropped after the names were read, would
    // otherwise show as a bare table header.
    if (columns.empty()) continue;
    if (const int g = group_of(name); g >= 0) sections[static_cast<std::size_t>(g)].push_back(render_table(name, columns));
  }

  std::string text(kHeading);
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    // A group with no table found prints no heading either.
    if (sections[g].empty()) continue;
    text += "### " + std::string(kGroups[g].heading) + "\n";
    for (const auto& s : sections[g]) text += s + "\n";
    text += "\n";
  }
  text += "### 表间关联关系\n";
  text += kRelations;
  // Only this path stores its text. Storing the fallback too would keep a passing read error in
  // force for later calls.
  db::store_schema_description_cache(text);
  return text;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// C++ runs the initialiser of a local static once, even when several threads call at the same
// time.
const std::string& fallback_schema_prompt() {
  // The warehouse as the migrations create it; category values are the ones
  // the refresh stores.
  static const std::string text = [] {
    // The views point at string literals, which outlive the vectors that hold them.
    struct Col {
      std::string_view name, type, meaning;
    };
    struct Block {
      std::string_view heading;
      std::vector<Col> cols;
    };
    // Written out by hand and not compared with the database, so a migration that changes a dwd_
    // table needs the same change here. The descriptions are separate from those that render_table
    // fetches; a new wording has to be entered in both places.
    const std::vector<Block> dwd{
        {"#### dwd_ticket_fact — DWD 统一票据事实表（最核心的明细事实表）",
         {{"dwd_row_id", "TEXT", "主键，DWD 行唯一标识"},
          {"ticket_record_id", "TEXT", "原始票据记录 ID，关联 archive_tickets"},
          {"line_type", "TEXT", "行类型，标识票据大类：hotel_invoice / flight / train / ride_hailing_invoice / dining_invoice / toll_invoice"},
          {"source_table", "TEXT", "数据来源表名"},
          {"source_id", "TEXT", "数据来源表的主键 ID"},
          {"archive_ticket_type", "TEXT", "归档时的票据类型原始值"},
          {"biz_start_date", "TEXT", "业务开始日期：酒店=入住日，机票/火车=出发日，网约车=行程日，餐饮=发票日"},
          {"biz_end_date", "TEXT", "业务结束日期：酒店=离店日，其他类型一般为空"},
          {"amount", "REAL", "金额（元），已统一为数值型"},
          {"currency", "TEXT", "币种，默认 CNY"},
          {"origin_city", "TEXT", "出发城市（交通类）或酒店所在城市（酒店类）"},
          {"dest_city", "TEXT", "目的城市（仅交通类有值）"},
          {"stay_nights", "INTEGER", "住宿晚数（仅酒店类有值）"},
          {"service_provider", "TEXT", "服务商名称：酒店名 / 航空公司 / 网约车平台 / 餐厅名"},
          {"extra_json", "TEXT", "扩展字段 JSON"},
          {"refund_flag", "TEXT", "退票标识：仅火车票有此字段，其他类型置空"},
          {"invoice_number", "TEXT", "发票号码"},
          {"flight_train_number", "TEXT", "航班号或车次号：飞机=Airline+flight_number，火车=车次号"},
          {"seat_class", "TEXT", "坐席等级"},
          {"departure_time", "TEXT", "出发时间：飞机/火车票有值，格式 HH:MM"},
          {"arrival_time", "TEXT", "到达时间，格式 HH:MM"},
          {"hotel_name", "TEXT", "酒店名称（仅酒店类）"},
          {"etl_loaded_at", "DATETIME", "ETL 加载时间"},
          {"source_updated_at", "DATETIME", "源数据更新时间"}}},
        {"#### dwd_accommodation_stay — DWD 住宿单元表（水单金额口径）",
         {{"stay_row_id", "TEXT", "主键，住宿行唯一标识"},
          {"stay_id", "TEXT", "住宿单元 ID（与 hotel_stays.stay_id 对应）"},
          {"check_in_date", "TEXT", "入住日期"},
          {"check_out_date", "TEXT", "离店日期"},
          {"city", "TEXT", "城市"},
          {"hotel_name", "TEXT", "酒店名称"},
          {"stay_nights", "INTEGER", "住宿晚数"},
          {"folio_amount", "REAL", "水单总金额（元）"},
          {"folio_ids_json", "TEXT", "关联的水单 ID 列表 JSON"},
          {"related_invoice_ticket_ids", "TEXT", "关联的发票 ticket_record_id 列表"},
          {"related_folio_ticket_ids", "TEXT", "关联的水单 ticket_record_id 列表"},
          {"etl_loaded_at", "DATETIME", "ETL 加载时间"}}},
        {"#### dwd_transport_leg — DWD 交通段表",
         {{"leg_row_id", "TEXT", "主键，交通段唯一标识"},
          {"leg_type", "TEXT", "交通段类型：flight / train / ride_trip"},
          {"ticket_record_id", "TEXT", "原始票据记录 ID"},
          {"source_id", "TEXT", "来源表主键 ID"},
          {"depart_date", "TEXT", "出发日期"},
          {"arrive_date", "TEXT", "到达日期"},
          {"origin", "TEXT", "出发地"},
          {"destination", "TEXT", "目的地"},
          {"carrier", "TEXT", "承运方：航空公司 / 铁路 / 网约车平台"},
          {"amount", "REAL", "金额（元）"},
          {"etl_loaded_at", "DATETIME", "ETL 加载时间"}}},
        {"#### dwd_cluster_ticket — DWD 出差簇与票据关系表",
         {{"cluster_id", "TEXT", "出差簇 ID（联合主键）"},
          {"ticket_record_id", "TEXT", "票据记录 ID（联合主键）"},
          {"ticket_date", "TEXT", "票据日期"},
          {"cluster_start_date", "TEXT", "出差簇开始日期"},
          {"cluster_end_date", "TEXT", "出差簇结束日期"},
          {"cluster_city", "TEXT", "出差簇所在城市"},
          {"etl_loaded_at", "DATETIME", "ETL 加载时间"}}},
        {"#### dwd_trip_activity — DWD 出差活动事实表",
         {{"activity_row_id", "TEXT", "主键，活动行唯一标识"},
          {"cluster_id", "TEXT", "所属出差簇 ID"},
          {"activity_type", "TEXT", "活动类型：flight / train / ride_hailing / hotel_stay / dining"},
          {"activity_date", "DATE", "活动日期"},
          {"activity_start_time", "TEXT", "活动开始时间"},
          {"activity_end_time", "TEXT", "活动结束时间"},
          {"start_country", "TEXT", "出发国家，默认 中国"},
          {"start_province", "TEXT", "出发省份"},
          {"start_city", "TEXT", "出发城市"},
          {"start_location", "TEXT", "出发地点详情"},
          {"end_country", "TEXT", "到达国家，默认 中国"},
          {"end_province", "TEXT", "到达省份"},
          {"end_city", "TEXT", "到达城市"},
          {"end_location", "TEXT", "到达地点详情"},
          {"duration_hours", "REAL", "持续时长（小时）"},
          {"distance_km", "REAL", "距离（公里）"},
          {"amount", "REAL", "金额（元）"},
          {"currency", "TEXT", "币种，默认 CNY"},
          {"ticket_record_ids", "TEXT", "关联的票据 ID 列表（JSON 数组）"},
          {"source_table", "TEXT", "来源表名"},
          {"source_id", "TEXT", "来源表主键 ID"},
          {"etl_loaded_at", "DATETIME", "ETL 加载时间"}}},
    };
    // Category values differ between the layers as listed: a ride is ride_trip in
    // dwd_transport_leg.leg_type but ride_hailing in dws_day_transport.transport_mode. Copying one
    // spelling to the other would teach the model a filter that matches nothing.
    const std::vector<Block> dws{
        {"#### dws_night_grain — DWS 间夜粒度数（住宿金额摊销到每一天）",
         {{"night_row_id", "TEXT", "主键，间夜行唯一标识"},
          {"stay_id", "TEXT", "住宿单元 ID"},
          {"night_date", "TEXT", "间夜日期（住宿期间每一天）"},
          {"city", "TEXT", "城市"},
          {"hotel_name", "TEXT", "酒店名称"},
          {"night_folio_amount", "REAL", "该间夜摊销后的水单金额（元）"},
          {"etl_loaded_at", "DATETIME", "ETL 加载时间"}}},
        {"#### dws_day_amount_by_type — DWS 按日按大类金额汇总",
         {{"stat_date", "TEXT", "统计日期（联合主键）"},
          {"ticket_type_group", "TEXT", "票据大类（联合主键）：酒店发票 / 机票 / 火车 / 网约车 / 路桥 / 餐饮 / 其他"},
          {"total_amount", "REAL", "当日该大类总金额（元）"},
          {"line_count", "INTEGER", "当日该大类票据笔数"},
          {"etl_run_id", "TEXT", "ETL 运行批次 ID"}}},
        {"#### dws_day_stay_nights — DWS 按日住宿晚数与水单金额",
         {{"check_in_date", "TEXT", "入住日期（联合主键）"},
          {"check_out_date", "TEXT", "离店日期（联合主键）"},
          {"city", "TEXT", "城市（联合主键）"},
          {"hotel_name", "TEXT", "酒店名称（联合主键）"},
          {"stay_nights", "INTEGER", "住宿晚数"},
          {"folio_amount", "REAL", "水单总金额（元）"},
          {"etl_run_id", "TEXT", "ETL 运行批次 ID"}}},
        {"#### dws_day_transport — DWS 按日交通 OD 汇总",
         {{"stat_date", "TEXT", "统计日期（联合主键）"},
          {"origin", "TEXT", "出发地（联合主键）"},
          {"destination", "TEXT", "目的地（联合主键）"},
          {"transport_mode", "TEXT", "交通方式（联合主键）：flight / train / ride_hailing"},
          {"trip_count", "INTEGER", "行程次数"},
          {"total_amount", "REAL", "总金额（元）"},
          {"etl_run_id", "TEXT", "ETL 运行批次 ID"}}},
        {"#### dws_day_ticket_count — DWS 按日票据类型计数",
         {{"stat_date", "TEXT", "统计日期（联合主键）"},
          {"archive_ticket_type", "TEXT", "票据原始类型（联合主键）"},
          {"ticket_count", "INTEGER", "票据张数"},
          {"total_amount", "REAL", "总金额（元）"},
          {"etl_run_id", "TEXT", "ETL 运行批次 ID"}}},
        {"#### dws_etl_watermark — DWS ETL 水位线",
         {{"pipeline_name", "TEXT", "主键，ETL 管道名称"},
          {"last_full_refresh_at", "DATETIME", "上次全量刷新时间"},
          {"last_incremental_at", "DATETIME", "上次增量更新时间"},
          {"checkpoint_json", "TEXT", "检查点 JSON"}}},
    };
    // Used for both layers. The blank line after each block ends the Markdown table, so the next
    // heading is not read as part of it.
    auto render = [](const std::vector<Block>& blocks) {
      std::string out;
      for (const auto& b : blocks) {
        out += std::string(b.heading) + "\n| 字段名 | 类型 | 含义 |\n|--------|------|------|\n";
        for (const auto& c : b.cols)
          out += "| " + std::string(c.name) + " | " + std::string(c.type) + " | " + std::string(c.meaning) + " |\n";
        out += "\n";
      }
      return out;
    };
    // Unlike the live text, this one starts with a line break and gives the relations a
    // second-level heading; code that compares or cuts the two must allow for that.
    std::string t = "\n" + std::string(kHeading);
    t += "### DWD 明细层表\n\n" + render(dwd);
    t += "### DWS 汇总层表\n\n" + render(dws);
    t += "## 表间关联关系\n";
    t += kRelations;
    return t;
  }();
  return text;
}

}  // namespace kvr::ai::nl2sql
