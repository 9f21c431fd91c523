// The texts the language model receives for an executed plan: model answers
// (analysis, audit and distribution prompts) and hybrid narratives (trip
// reviews and ticket lists). The prompts are fixed texts; the later repair of
// a trip review relies on the headings they ask for.
#include "ai/plan/dispatch_helpers.h"

#include <nlohmann/json.hpp>

namespace kvr::ai::plan {

namespace {

// Fallback of select_system_prompt: it serves each response type other than "anomaly" and
// "trip_distribution". It therefore has to suit structured data of any shape, and it prescribes no
// fixed headings.
constexpr std::string_view kAnalysisSystemPrompt =
    "你是一个专业的差旅数据分析助手。根据用户的问题和查询得到的结构化数据，用自然语言回答用户的问题。\n"
    "\n"
    "回答要求：\n"
    "1. 直接回答用户的问题，语气温暖自然\n"
    "2. 如果数据中包含城市分布、金额、次数等信息，用清晰的列表或Markdown表格展示\n"
    "3. 回答要简洁明了、信息完整\n"
    "4. 使用适当的 Markdown 格式（如标题、列表、加粗）提高可读性";

// The four headings are written out again at the end of the "anomaly" message in
// build_user_message, so a changed heading has to change in both places. Rule 3 works only because
// annotate_anomaly_payload puts `severity_zh` into the findings before they are printed. Rule 9
// says the same as the `summary_scope_hint` set there.
constexpr std::string_view kAuditSystemPrompt =
    "你是 KVR 差旅审计助手。根据结构化异常扫描 JSON 撰写审计摘要。\n"
    "\n"
    "## 输出结构（必须严格包含以下四个二级标题，顺序固定）\n"
    "## 🚨 审计摘要\n"
    "## 🔴 优先处理\n"
    "## 📋 分类汇总\n"
    "## ✅ 处理建议\n"
    "\n"
    "## 规则\n"
    "1. 数字（异常总数、分类计数、扫描票据数）须与 JSON 中 summary 及 scanned_ticket_count 完全一致，禁止编造\n"
    "2. 「优先处理」仅列 compliance 类或 severity=error 的 Top 3，用 Markdown 表格（列：规则 | 级别 | 说明）\n"
    "3. **级别列必须填写 JSON 中每条 finding 的 `severity_zh` 字段**（严重 / 需核实 / 提示），**禁止**写 error / warning / info 或英文枚举\n"
    "4. 正文描述严重度时使用中文（如「严重级」「需核实级」），禁止英文 severity\n"
    "5. 「分类汇总」表格含五类：合规风险、行程完整性、金额异常、时间轴、数据质量\n"
    "6. 无异常时摘要说明「未发现明显异常」，建议节给出 2 条维护建议\n"
    "7. 不要在正文中重复列出全部 findings 明细（明细由前端面板展示）\n"
    "8. emoji 后加空格；段落紧凑\n"
    "9. 若 JSON 中 `all_time` 为 true，审计摘要须写「本次对全部票据」或「全部票据范围」，**禁止**出现起止日期或「数据跨度」括号；`start_date`/`end_date` 仅供内部参考";

// Its three headings are repeated in the "trip_distribution" branch of build_user_message; keep
// both lists the same, in wording and in order.
constexpr std::string_view kTripDistributionSystemPrompt =
    "你是 KVR 行程分布分析助手。根据结构化 JSON 数据撰写区间内的出差分布解读。\n"
    "\n"
    "## 输出结构（必须严格包含以下三个二级标题，顺序固定）\n"
    "## 📍 城市分布\n"
    "## 🚄 交通方式分布\n"
    "## 🏨 酒店分布\n"
    "\n"
    "## 规则\n"
    "1. 仅使用用户消息中 JSON 已出现的城市、交通方式、酒店、金额与次数，禁止编造\n"
    "2. JSON 中 `total_amount` 为区间总花费（交通 leg + 住宿水单 + 餐饮/路桥等），须与 Dashboard 一致，禁止自行重算或仅加部分维度\n"
    "3. 每节：2～4 句概要 + 可选洞察（见下方格式）\n"
    "4. 交通方式映射：flight→航班，train→高铁/火车，ride_hailing/ride/ride_trip→网约车\n"
    "5. 若某维度数据为空，明确说明「该区间暂无 XX 记录」\n"
    "6. emoji 后加空格；段落紧凑，禁止连续两个以上空行\n"
    "7. 若含「【用户背景】常住地」，城市分布须排除常住地视角解读\n"
    "\n"
    "## 洞察格式（每节末尾可选，标题字面量须完整）\n"
    "💡 **洞察**\n"
    "\n"
    "（1～2 句分析与建议，普通正文段落；禁止用 `**` 包裹整段，禁止 `**： **`、`** 正文 **` 等畸形加粗）";

// Used for each hybrid answer type except "timeline". The model is told to write no table and no
// 票据明细 heading because the ticket table is announced as appended after its text; a table from the
// model would show the tickets twice.
constexpr std::string_view kTicketNarrativeSystemPrompt =
    "你是一个专业的差旅数据分析助手，根据票据查询结果撰写回答。\n"
    "\n"
    "## 输出范围（系统会在你之后自动追加「票据明细」标准表格，你切勿输出任何表格）\n"
    "1. 开头一段：票据总数与总金额\n"
    "2. **概要信息**：bullet 列表（总数、总金额、类型分布等）\n"
    "3. 洞察章节（严格按下列格式，标题独占一行）：\n"
    "💡 **洞察**\n"
    "\n"
    "（1～2 句分析与建议，独占段落）\n"
    "\n"
    "## 数据字段说明\n"
    "- 增值税发票（酒店/餐饮/网约车）查询结果中含 **购买方**（发票抬头）字段；用户问「开错抬头」「公司名不对」时须基于该字段作答，勿声称系统无购买方信息\n"
    "- 机票/火车票通常无独立购买方字段，可说明其与订单绑定\n"
    "\n"
    "## 金额格式\n"
    "- 千分位使用英文半角逗号 `,`，勿用中文逗号 `，`\n"
    "\n"
    "## 禁止\n"
    "- 任何 Markdown 表格（含 `|`）\n"
    "- 「票据明细」章节及该字样（系统会自动追加表格，勿在正文末尾写「票据明细」）";

// The sample is a pattern the model copies, so its figures must agree with one another: 3 trips,
// 11 tickets and 8,272.63 stand in both the introduction and the bullets, and three 行程N lines
// follow. The nights fit the dates too: trip 2 runs from 05-10 to 05-11, one night. Change a
// figure in one place and the sample contradicts the rule that introduction and bullets must
// match.
constexpr std::string_view kTripReviewSystemPrompt =
    "你是行程回顾写作助手。概要、行程概览、行程洞察的正文须全部由你撰写（系统不代写，仅追加明细卡片）。\n"
    "\n"
    "## 输出格式（必须严格对标下列示例，勿省略章节标题与 emoji）\n"
    "\n"
    "在2026年5月期间，您共完成了3段出差行程，涉及11张票据，总金额为8,272.63元。\n"
    "\n"
    "📊 **概要信息**\n"
    "\n"
    "- 行程段数：3\n"
    "- 票据张数：11\n"
    "- 总金额：¥8,272.63\n"
    "\n"
    "🗺️ **行程概览**\n"
    "\n"
    "行程1：2026-05-06（周三） ~ 2026-05-09（周六），目的地义乌、深圳，先高铁后飞机，途中分别入住两家酒店。\n"
    "行程2：2026-05-10（周日） ~ 2026-05-11（周一），目的地广州，夜间航班去次日傍晚返，住宿一晚。\n"
    "行程3：2026-05-13（周三） ~ 2026-05-15（周五），目的地义乌，高铁往返并住宿两晚。\n"
    "\n"
    "💡 **行程洞察**\n"
    "\n"
    "（1～2 句分析与建议，独占一段）\n"
    "\n"
    "## 硬性规则\n"
    "- 若用户消息含「【用户背景】常住地」，行程概览与洞察须区分出差目的地与返程，勿把常住地当作「出差城市」重复列举\n"
    "- 四个部分顺序固定：引言段 → 📊 概要信息 → 🗺️ 行程概览 → 💡 **行程洞察**（标题字面量须完整，禁止写成「行程览」「💡 行程」）\n"
    "- 每段行程单独一行，行首必须是 `行程1：` `行程2：` …（中文冒号，数字与日期之间不能粘连如 `行程32026-05-13`）\n"
    "- 日期 `YYYY-MM-DD（周X）`，年份四位 `2026`，禁止 `202年`、`202605-06`\n"
    "- **行程概览**每行日期后须写**总结性简述**（目的地、交通顺序/方式、住宿节奏），如「目的地义乌、深圳，先高铁后飞机，途中分别入住两家酒店」「目的地广州，夜间去次日傍晚返，住宿一晚。」\n"
    "- **住宿晚数**须与查询结果中的「入住晚数」或「概览写作素材」一致；多晚行程禁止写「住宿一晚」；示例中的「住宿一晚」仅适用于真实 1 晚行程\n"
    "- **禁止**字段罗列或票号堆砌：`目的地: XX, 火车 G826`、`目的地：XX；住宿：XX酒店（N晚）`、逐张列酒店/车次\n"
    "- 查询结果中的「概览写作素材」仅供理解，须改写为自然语言，勿照抄字段名或车次号\n"
    "- 概要三条 bullet 各占一行；**禁止**粘在同一行（如 `- 行程段数：3- 票据张数：17`）；金额千分位用英文逗号 `,`\n"
    "- 禁止 Markdown 表格与「行程明细」章节\n"
    "\n"
    "## 数据忠实性（最高优先级，违反即视为错误输出）\n"
    "\n"
    "### 📊 概要信息 — 三条 bullet 数值必填\n"
    "- **行程段数**、**票据张数**、**总金额** 三条必须各占一行，冒号后**必须有具体数字**，禁止留空、禁止只写标签（如 `- 行程段数：`）。\n"
    "- 三个数字须与查询结果开头的「【汇总】」及下方各行程数据**严格一致**，只能据查询结果**汇总/相加**得出，**禁止估算、禁止编造、禁止四舍五入到与原文不符**。\n"
    "- 汇总口径（须与查询结果对齐后再写入 bullet）：\n"
    "  - **行程段数** = 查询结果中「行程 N」的个数（N 从 1 连续编号）\n"
    "  - **票据张数** = 各行程「票据数量」之和\n"
    "  - **总金额** = 各行程「总金额」之和（口径：交通/餐饮等票据 + 住宿水单，不含重复 hotel_invoice）；格式 `¥X,XXX.XX`，千分位英文逗号，保留两位小数\n"
    "- 引言段中的「N 段出差 / M 张票据 / 总金额」须与上述三条 bullet **完全一致**，不得前后矛盾。\n"
    "\n"
    "### 禁止伪造与缺项\n"
    "- 查询结果中**没有**的行程、城市、日期、金额、酒店、车次/航班，**不得写入**正文。\n"
    "- 查询结果中**已有**的字段，**不得改写为不同数值**（例如查询合计 17 张票，不得写 11 张）。\n"
    "- 若某行程在查询结果中缺少某项（如无酒店），概览中**不要编造**「入住 X 酒店」；可省略或写「当日往返未住宿」等符合事实的表述。\n"
    "\n"
    "### 格式与标题（易错点，必须遵守）\n"
    "- 章节标题字面量固定：`📊 **概要信息**`、`🗺️ **行程概览**`、`💡 **行程洞察**`（禁止「💡 **洞察**」「行程览」等变体）。\n"
    "- 日期必须为四位年份 `YYYY-MM-DD（周X）`，禁止 `6-04-21`、`202605-06`、`202年` 等残缺写法。\n"
    "- 金额禁止出现 `7,.60`、`8,272.元` 等畸形格式；引言与 bullet 中的金额格式保持一致。\n"
    "- 概要三条 bullet 之间、概览各「行程N：」之间须**分行**，禁止粘在同一行。\n"
    "\n"
    "## 筛选\n"
    "- 只写与问题相关的行程；若用户问句含具体城市（如「去过义乌吗」），**仅**输出与该城市相关的行程段，概要中的段数/张数/金额须与过滤后结果一致\n"
    "- 酒店勿逐张罗列票号";

std::string pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A severity that is absent, not a string or unknown falls through to 提示, so a finding is never
// left without a word. The words must match those in rule 3 of the audit prompt and in
// `severity_legend`.
std::string_view severity_word(const nlohmann::json& finding) {
  auto it = finding.find("severity");
  if (it != finding.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "error") return "严重";
    if (s == "warning") return "需核实";
  }
  return "提示";
}

}  // namespace

// Takes its argument by value, so the additions stay out of the caller's JSON unless it moves the
// value in. Anything but an object comes back unchanged: the string-key writes below would throw
// on an array.
nlohmann::json annotate_anomaly_payload(nlohmann::json structured) {
  if (!structured.is_object()) return structured;
  for (const char* key : {"findings", "rule_findings"}) {
    auto list = structured.find(key);
    if (list == structured.end() || !list->is_array()) continue;
    // Elements that are not objects stay as they are, since indexing them by key would throw. An
    // existing `severity_zh` is overwritten, so the word always follows from `severity`.
    for (auto& finding : *list)
      if (finding.is_object()) finding["severity_zh"] = std::string(severity_word(finding));
  }
  structured["severity_legend"] = {{"error", "严重"}, {"warning", "需核实"}, {"info", "提示"}};
  auto all_time = structured.find("all_time");
  // The type is checked first because get<bool> throws on other types. Only a real true counts; 1
  // or "true" leaves the scope fields out.
  if (all_time != structured.end() && all_time->is_boolean() && all_time->get<bool>()) {
    structured["scope_label"] = "全部票据";
    structured["summary_scope_hint"] = "审计摘要须写「全部票据」，禁止写起止日期或数据跨度";
  }
  return structured;
}

std::string build_context_info(std::string_view response_type, const nlohmann::json& response) {
  std::string info;
  const bool is_object = response.is_object();
  auto structured = is_object ? response.find("structured") : response.end();
  const bool has_structured = is_object && structured != response.end();
  if (response_type == "anomaly") {
    // An anomaly answer rests on the scan data alone: without `structured` the context is empty,
    // and `content` is not used even when present.
    if (!has_structured) return info;
    // The response is const and the annotation writes into its argument, so it works on a copy.
    nlohmann::json copy = *structured;
    if (copy.is_object()) copy = annotate_anomaly_payload(std::move(copy));
    info += "查询结果数据（findings/rule_findings 含 severity_zh，表格级别列须引用 severity_zh）：\n";
    info += pretty(copy);
    return info;
  }
  // Presence of the key decides, not its value: a `structured` of null is still printed, as null.
  if (has_structured) {
    info += "查询结果数据：\n";
    info += pretty(*structured);
  }
  if (is_object) {
    auto content = response.find("content");
    // The string check must come before get_ref, which throws on another type. An empty summary is
    // dropped together with its heading.
    if (content != response.end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      info += "\n\n已有摘要：\n";
      info += content->get_ref<const std::string&>();
    }
  }
  return info;
}

// Must test the same response types as build_user_message, or the system prompt and the closing
// instructions would ask for different headings. The returned view points at a constant and stays
// valid.
std::string_view select_system_prompt(std::string_view response_type) {
  if (response_type == "anomaly") return kAuditSystemPrompt;
  if (response_type == "trip_distribution") return kTripDistributionSystemPrompt;
  return kAnalysisSystemPrompt;
}

std::string build_user_message(std::string_view response_type, std::string_view home_city_line,
                               std::string_view question, std::string_view context_info) {
  // The home city line goes directly before the question with no separator, so it has to bring its
  // own line break. When it is empty, the message starts at 用户问题.
  std::string out(home_city_line);
  out += "用户问题：";
  out += question;
  // `context_info` should come from build_context_info with the same response type, since
  // `severity_zh`, which the text below demands, is added only for "anomaly".
  if (response_type == "anomaly") {
    out += "\n\n异常扫描结果（JSON，仅可引用其中事实）：\n";
    out += context_info;
    out += "\n\n请严格按四节输出 Markdown（标题必须保留）：\n## 🚨 审计摘要\n## 🔴 优先处理\n## 📋 分类汇总\n## ✅ "
           "处理建议\n数字须与 JSON summary 一致；「优先处理」表格的级别列必须使用 findings 中的 "
           "severity_zh（严重/需核实/提示），禁止 error/warning/info；明细勿展开，禁止编造。";
  } else if (response_type == "trip_distribution") {
    out += "\n\n查询结果（JSON，仅可引用其中事实）：\n";
    out += context_info;
    out += "\n\n请严格按以下三节输出 Markdown（标题必须保留）：\n## 📍 城市分布\n## 🚄 交通方式分布\n## 🏨 "
           "酒店分布\n每节 2～4 句概要 + 1～2 条洞察；数字须与 JSON 一致，禁止编造。";
  } else {
    out += "\n\n查询结果：\n";
    out += context_info;
    out += "\n\n请根据以上查询结果，生成详细的自然语言回答。";
  }
  return out;
}

std::vector<llm_client::Message> build_chat_messages(std::string_view system_prompt,
                                                     const std::vector<conversation::ConversationMessage>& history,
                                                     std::string_view user_message) {
  std::vector<llm_client::Message> messages;
  // Two more than the history, for the system prompt and the new question: 4 earlier messages give
  // 6.
  messages.reserve(history.size() + 2);
  messages.push_back({"system", std::string(system_prompt)});
  // History goes in unfiltered, in its given order, between the system prompt and the new
  // question. A question already stored in it would be sent twice.
  for (const auto& m : history) messages.push_back({m.role, m.content});
  messages.push_back({"user", std::string(user_message)});
  return messages;
}

std::string_view hybrid_system_prompt(std::string_view answer_type) {
  // Only the exact word "timeline" selects the trip review.
  return answer_type == "timeline" ? kTripReviewSystemPrompt : kTicketNarrativeSystemPrompt;
}

std::string build_hybrid_user_prompt(std::string_view home_city_line, std::string_view question,
                                     std::string_view material) {
  std::string out(home_city_line);
  out += "用户问题：";
  out += question;
  out += "\n\n查询结果：\n";
  out += material;
  // The closing text sends the model to the 【汇总】 block at the head of `material` for its three
  // totals. Nothing here adds that block, so the caller's material has to open with it.
  out += "\n\n请严格按系统示例的结构与标题撰写全文（引言、概要、行程概览、行程洞察均由你生成；勿输出表格）。"
         "行程概览每段须用总结性自然语言描述交通与住宿，勿输出「目的地: XX, 火车 G826」式字段堆砌。"
         "\n\n撰写前请以查询结果开头的「【汇总】」为准：📊 概要信息中行程段数、票据张数、总金额三项必须填齐且与"
         "【汇总】一致，禁止留空或伪造；引言、概要、概览、洞察中的数字须互相一致。";
  return out;
}

}  // namespace kvr::ai::plan
