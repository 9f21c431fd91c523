/*
 * Serves two things to the schema rendering: fixed description texts, found by name, and one
 * cached string per thread. The lookups scan constant arrays and touch no shared mutable state, so
 * they need no setup and no particular call order. The cache functions work on a single
 * thread-local string that only store and clear change. Nothing here renders the text or links the
 * two halves: a caller reads the cache, and when it is empty builds the text and stores it for
 * later reads on the same thread.
 */
#include "db/schema_generator.h"

#include <utility>

namespace kvr::db {

namespace {

// Both members are views, so a row owns no text. That works because the rows point at string
// literals, which live as long as the program; a row built from a temporary string would dangle.
struct TableDescription {
  std::string_view table;
  std::string_view description;
};

// The array size is deduced and the lookup walks the whole array, so a new row needs no count
// changed elsewhere. Names must be spelled exactly as in the schema: nothing ties the two together
// at compile time, and after a table is renamed its lookup would just return nothing. Row order
// has no effect on results while the names stay unique; with a duplicate, the earlier row would
// hide the later one.
constexpr TableDescription kTableDescriptions[] = {
    {"archive_records", "归档任务记录"},
    {"archive_details", "归档服务器明细"},
    {"archive_emails", "归档邮件明细"},
    {"archive_tickets", "归档票据明细 (核心表)"},
    {"hotel_invoices", "酒店发票"},
    {"hotel_folios", "酒店水单"},
    {"hotel_stays", "酒店住宿记录 (聚合表)"},
    {"stay_invoice_links", "住宿与发票关联表"},
    {"stay_folio_links", "住宿与水单关联表"},
    {"ride_hailing_invoices", "网约车发票"},
    {"ride_hailing_itineraries", "网约车行程单"},
    {"ride_hailing_trips", "网约车出行记录 (聚合表)"},
    {"trip_invoice_links", "出行与发票关联表"},
    {"trip_itinerary_links", "出行与行程单关联表"},
    {"flight_tickets", "机票"},
    {"train_tickets", "火车票"},
    {"dining_invoices", "餐饮发票"},
    {"trip_clusters", "出差单元/行程聚类"},
    {"cluster_tickets", "出差单元与票据关联"},
    {"intent_query_log", "AI查询日志"},
    {"ticket_edit_history", "票据编辑历史"},
    {"ticket_original_data", "票据原始数据"},
    {"ticket_embeddings", "票据向量数据"},
    {"rag_query_log", "RAG查询日志"},
    {"ai_config", "AI配置"},
    {"email_accounts", "邮箱账户配置"},
    {"dim_ticket_type_group", "票据行类型→展示大类映射"},
    {"dwd_ticket_fact", "DWD 统一票据事实"},
    {"dwd_accommodation_stay", "DWD 住宿单元（水单金额口径）"},
    {"dwd_transport_leg", "DWD 交通段"},
    {"dwd_cluster_ticket", "DWD 出差簇与票据关系"},
    {"dws_night_grain", "DWS 间夜粒度数（住宿金额摊销）"},
    {"dws_day_amount_by_type", "DWS 按日按大类金额"},
    {"dws_day_stay_nights", "DWS 按日住宿晚数与水单金额"},
    {"dws_day_transport", "DWS 按日交通 OD 汇总"},
    {"dws_day_ticket_count", "DWS 按日票据类型计数"},
    {"dws_etl_watermark", "DWS ETL 水位线"},
};

// The key is the pair of table and column, since names such as amount, city and etl_loaded_at
// recur across tables with their own wording. All three members have the same type and are filled
// by position, so swapping two of them in a row still compiles and merely makes the lookup miss or
// return the wrong text.
struct ColumnDescription {
  std::string_view table;
  std::string_view column;
  // Free text that carries more than a label: units, key membership, time formats and permitted
  // values are all written into it, as with HH:MM for departure_time. Nothing here parses it, so a
  // change to the stored values has to be repeated in the wording by hand.
  std::string_view description;
};

// Where a description lists category values, it names the values the
// warehouse load actually stores (line types, leg types, activity types and
// the display groups of dim_ticket_type_group), so that generated SQL filters
// on values that exist.
constexpr ColumnDescription kColumnDescriptions[] = {
    // dwd_ticket_fact
    {"dwd_ticket_fact", "dwd_row_id", "主键，DWD 行唯一标识"},
    {"dwd_ticket_fact", "ticket_record_id", "原始票据记录 ID，关联 archive_tickets"},
    {"dwd_ticket_fact", "line_type", "行类型：hotel_invoice / flight / train / ride_hailing_invoice / dining_invoice / toll_invoice"},
    {"dwd_ticket_fact", "source_table", "数据来源表名，如 hotel_invoices / flight_tickets 等"},
    {"dwd_ticket_fact", "source_id", "数据来源表的主键 ID"},
    {"dwd_ticket_fact", "archive_ticket_type", "归档时的票据类型原始值"},
    {"dwd_ticket_fact", "biz_start_date", "业务开始日期：酒店=入住日，机票/火车=出发日，网约车=行程日，餐饮=发票日"},
    {"dwd_ticket_fact", "biz_end_date", "业务结束日期：酒店=离店日，其他类型一般为空"},
    {"dwd_ticket_fact", "amount", "金额（元），已统一为数值型"},
    {"dwd_ticket_fact", "currency", "币种，默认 CNY"},
    {"dwd_ticket_fact", "origin_city", "出发城市（交通类）或酒店所在城市（酒店类）"},
    {"dwd_ticket_fact", "dest_city", "目的城市（仅交通类有值）"},
    {"dwd_ticket_fact", "stay_nights", "住宿晚数（仅酒店类有值）"},
    {"dwd_ticket_fact", "service_provider", "服务商名称：酒店名 / 航空公司 / 网约车平台 / 餐厅名"},
    {"dwd_ticket_fact", "extra_json", "扩展字段 JSON，存放各类型特有字段"},
    {"dwd_ticket_fact", "refund_flag", "退票标识：仅火车票有此字段，其他类型置空"},
    {"dwd_ticket_fact", "invoice_number", "发票号码"},
    {"dwd_ticket_fact", "flight_train_number", "航班号或车次号：飞机=Airline+flight_number，火车=车次号"},
    {"dwd_ticket_fact", "seat_class", "坐席等级：仅火车票有此字段"},
    {"dwd_ticket_fact", "departure_time", "出发时间：飞机/火车票有值，格式 HH:MM"},
    {"dwd_ticket_fact", "arrival_time", "到达时间：飞机/火车票有值，格式 HH:MM"},
    {"dwd_ticket_fact", "hotel_name", "酒店名称：仅酒店类型票据有此字段"},
    {"dwd_ticket_fact", "etl_loaded_at", "ETL 加载时间"},
    {"dwd_ticket_fact", "source_updated_at", "源数据更新时间"},
    // dwd_accommodation_stay
    {"dwd_accommodation_stay", "stay_row_id", "主键，住宿行唯一标识"},
    {"dwd_accommodation_stay", "stay_id", "住宿单元 ID（与 hotel_stays.stay_id 对应）"},
    {"dwd_accommodation_stay", "check_in_date", "入住日期"},
    {"dwd_accommodation_stay", "check_out_date", "离店日期"},
    {"dwd_accommodation_stay", "city", "城市"},
    {"dwd_accommodation_stay", "hotel_name", "酒店名称"},
    {"dwd_accommodation_stay", "stay_nights", "住宿晚数"},
    {"dwd_accommodation_stay", "folio_amount", "水单总金额（元）"},
    {"dwd_accommodation_stay", "folio_ids_json", "关联的水单 ID 列表 JSON"},
    {"dwd_accommodation_stay", "related_invoice_ticket_ids", "关联的发票 ticket_record_id 列表"},
    {"dwd_accommodation_stay", "related_folio_ticket_ids", "关联的水单 ticket_record_id 列表"},
    {"dwd_accommodation_stay", "etl_loaded_at", "ETL 加载时间"},
    // dwd_transport_leg
    {"dwd_transport_leg", "leg_row_id", "主键，交通段唯一标识"},
    {"dwd_transport_leg", "leg_type", "交通段类型：flight / train / ride_trip"},
    {"dwd_transport_leg", "ticket_record_id", "原始票据记录 ID"},
    {"dwd_transport_leg", "source_id", "来源表主键 ID"},
    {"dwd_transport_leg", "depart_date", "出发日期"},
    {"dwd_transport_leg", "arrive_date", "到达日期"},
    {"dwd_transport_leg", "origin", "出发地"},
    {"dwd_transport_leg", "destination", "目的地"},
    {"dwd_transport_leg", "carrier", "承运方：航空公司 / 铁路 / 网约车平台"},
    {"dwd_transport_leg", "amount", "金额（元）"},
    {"dwd_transport_leg", "etl_loaded_at", "ETL 加载时间"},
    // dwd_cluster_ticket
    {"dwd_cluster_ticket", "cluster_id", "出差簇 ID（联合主键）"},
    {"dwd_cluster_ticket", "ticket_record_id", "票据记录 ID（联合主键）"},
    {"dwd_cluster_ticket", "ticket_date", "票据日期"},
    {"dwd_cluster_ticket", "cluster_start_date", "出差簇开始日期"},
    {"dwd_cluster_ticket", "cluster_end_date", "出差簇结束日期"},
    {"dwd_cluster_ticket", "cluster_city", "出差簇所在城市"},
    {"dwd_cluster_ticket", "etl_loaded_at", "ETL 加载时间"},
    // dwd_trip_activity
    {"dwd_trip_activity", "activity_row_id", "主键，活动行唯一标识"},
    {"dwd_trip_activity", "cluster_id", "所属出差簇 ID"},
    {"dwd_trip_activity", "activity_type", "活动类型：flight / train / ride_hailing / hotel_stay / dining"},
    {"dwd_trip_activity", "activity_date", "活动日期"},
    {"dwd_trip_activity", "activity_start_time", "活动开始时间"},
    {"dwd_trip_activity", "activity_end_time", "活动结束时间"},
    {"dwd_trip_activity", "start_country", "出发国家，默认'中国'"},
    {"dwd_trip_activity", "start_province", "出发省份"},
    {"dwd_trip_activity", "start_city", "出发城市"},
    {"dwd_trip_activity", "start_location", "出发地点详情"},
    {"dwd_trip_activity", "end_country", "到达国家，默认'中国'"},
    {"dwd_trip_activity", "end_province", "到达省份"},
    {"dwd_trip_activity", "end_city", "到达城市"},
    {"dwd_trip_activity", "end_location", "到达地点详情"},
    {"dwd_trip_activity", "duration_hours", "持续时长（小时）"},
    {"dwd_trip_activity", "distance_km", "距离（公里）"},
    {"dwd_trip_activity", "amount", "金额（元）"},
    {"dwd_trip_activity", "currency", "币种，默认 CNY"},
    {"dwd_trip_activity", "ticket_record_ids", "关联的票据 ID 列表"},
    {"dwd_trip_activity", "source_table", "来源表名"},
    {"dwd_trip_activity", "source_id", "来源表主键 ID"},
    {"dwd_trip_activity", "etl_loaded_at", "ETL 加载时间"},
    // dws_night_grain
    {"dws_night_grain", "night_row_id", "主键"},
    {"dws_night_grain", "stay_id", "住宿单元 ID"},
    {"dws_night_grain", "night_date", "间夜日期（住宿期间每一天）"},
    {"dws_night_grain", "city", "城市"},
    {"dws_night_grain", "hotel_name", "酒店名称"},
    {"dws_night_grain", "night_folio_amount", "该间夜摊销后的水单金额（元）"},
    {"dws_night_grain", "etl_loaded_at", "ETL 加载时间"},
    // dws_day_amount_by_type
    {"dws_day_amount_by_type", "stat_date", "统计日期（联合主键）"},
    {"dws_day_amount_by_type", "ticket_type_group", "票据大类（联合主键）：酒店发票 / 机票 / 火车 / 网约车 / 路桥 / 餐饮 / 其他"},
    {"dws_day_amount_by_type", "total_amount", "当日该大类总金额（元）"},
    {"dws_day_amount_by_type", "line_count", "当日该大类票据笔数"},
    {"dws_day_amount_by_type", "etl_run_id", "ETL 运行批次 ID"},
    // dws_day_stay_nights
    {"dws_day_stay_nights", "check_in_date", "入住日期（联合主键）"},
    {"dws_day_stay_nights", "check_out_date", "离店日期（联合主键）"},
    {"dws_day_stay_nights", "city", "城市（联合主键）"},
    {"dws_day_stay_nights", "hotel_name", "酒店名称（联合主键）"},
    {"dws_day_stay_nights", "stay_nights", "住宿晚数"},
    {"dws_day_stay_nights", "folio_amount", "水单总金额（元）"},
    {"dws_day_stay_nights", "etl_run_id", "ETL 运行批次 ID"},
    // dws_day_transport
    {"dws_day_transport", "stat_date", "统计日期（联合主键）"},
    {"dws_day_transport", "origin", "出发地（联合主键）"},
    {"dws_day_transport", "destination", "目的地（联合主键）"},
    {"dws_day_transport", "transport_mode", "交通方式（联合主键）：flight / train / ride_hailing"},
    {"dws_day_transport", "trip_count", "行程次数"},
    {"dws_day_transport", "total_amount", "总金额（元）"},
    {"dws_day_transport", "etl_run_id", "ETL 运行批次 ID"},
    // dws_day_ticket_count
    {"dws_day_ticket_count", "stat_date", "统计日期（联合主键）"},
    {"dws_day_ticket_count", "archive_ticket_type", "票据原始类型（联合主键）"},
    {"dws_day_ticket_count", "ticket_count", "票据张数"},
    {"dws_day_ticket_count", "total_amount", "总金额（元）"},
    {"dws_day_ticket_count", "etl_run_id", "ETL 运行批次 ID"},
    // dws_etl_watermark
    {"dws_etl_watermark", "pipeline_name", "主键，ETL 管道名称"},
    {"dws_etl_watermark", "last_full_refresh_at", "上次全量刷新时间"},
    {"dws_etl_watermark", "last_incremental_at", "上次增量更新时间"},
    {"dws_etl_watermark", "checkpoint_json", "检查点 JSON"},

};

// Every thread gets its own string, constructed empty, so a new thread starts in the "not built"
// state even if others have already stored a text. Access therefore needs no lock, at the price of
// one rendering and one copy per thread.
thread_local std::string t_schema_description_cache;

}  // namespace

// Linear scan in which both names must match. For example, amount under dwd_ticket_fact gives
// "金额（元），已统一为数值型", while amount under dwd_transport_leg gives "金额（元）". The result is an owned
// copy, so it doesn't depend on the arguments staying alive.
std::optional<std::string> build_column_descriptions(std::string_view table, std::string_view column) {
  for (const auto& c : kColumnDescriptions)
    if (c.table == table && c.column == column) return std::string(c.description);
  // A miss is distinct from an empty description: a row whose text was left out would come back as
  // an engaged optional holding "".
  return std::nullopt;
}

// Searches only the table list, independently of the column list, so a hit in one says nothing
// about the other: hotel_invoices has a text here but no column rows.
std::optional<std::string> build_table_descriptions(std::string_view table) {
  for (const auto& t : kTableDescriptions)
    if (t.table == table) return std::string(t.description);
  // Reached after the full scan, also for an empty name or one differing only in case, such as
  // "AI_CONFIG" for ai_config.
  return std::nullopt;
}

// Returns a reference to the calling thread's own string, not a snapshot. A later store or clear
// on that thread changes what it shows and invalidates views into it, and the string dies with the
// thread. Copy the text to keep it longer or hand it to another thread.
const std::string& schema_description_cache() { return t_schema_description_cache; }

// Takes the text by value and moves it in, so a caller that passes an rvalue avoids copying a long
// schema text. The previous text is replaced, not appended to. Storing an empty string has the
// same effect as clearing, because emptiness is the only "not built" mark.
void store_schema_description_cache(std::string text) { t_schema_description_cache = std::move(text); }

// Reaches only the calling thread's string. Other threads that have already stored a text keep
// reading it until they clear or store themselves, so a schema change that matters to several
// threads needs this call on each of them.
void clear_schema_description_cache() { t_schema_description_cache.clear(); }

}  // namespace kvr::db
