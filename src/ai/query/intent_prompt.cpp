/*
 * Builds the system prompt that asks the model for one JSON object with a scene tag, a confidence
 * and slots. The warehouse description stands between two fixed texts, the scene tables before it
 * and the slot and reply rules after it. The text is joined on the first call and shared from then
 * on, so nothing that depends on a question belongs in it. read_model_intent_reply reads replies
 * written to these rules, so tags and key names have to stay the same in both places.
 */
#include "ai/query/intent_prompt.h"

#include "ai/query/schema_description.h"

namespace kvr::ai::query {

namespace {

// The sixteen scenes; ends with the heading under which the warehouse
// description goes.
constexpr std::string_view kIntentHead = R"KVR(你是KVR系统的意图识别助手。请根据用户的自然语言查询，识别其意图并输出结构化结果。

## 16个场景标签定义

### A类：单票据查询
| 标签 | 场景名 | 描述 |
|------|--------|------|
| A1 | 单票据详情查询 | 用户询问某一张票据的详细信息，如"帮我看看这张酒店发票" |
| A2 | 单票据字段提取 | 用户询问某张票据的特定字段，如"这张机票的航班号是多少" |
| A3 | 单票据合规检查 | 用户询问票据是否合规或有问题，如"这张发票有没有问题" |
| A4 | 单票据关联查询 | 用户询问票据关联关系，如"这张水单对应的发票是哪张" |

### B类：多票据查询
| 标签 | 场景名 | 描述 |
|------|--------|------|
| B1 | 多票据列表查询 | 用户要求列出符合条件的票据，如"列出3月份的所有票据" |
| B2 | 多票据统计查询 | 用户询问统计数据，如"3月份花了多少钱" |
| B3 | 多票据对比查询 | 用户要求对比不同时间段或类型的数据，如"3月和4月的花费对比" |
| B4 | 多票据异常检测 | 用户询问异常情况，如"有没有重复报销的票据" |

### C类：出差单元查询
| 标签 | 场景名 | 描述 |
|------|--------|------|
| C1 | 出差单元详情查询 | 用户询问某次出差的详细行程，如"4月份去上海的出差行程" |
| C2 | 出差单元统计 | 用户询问出差次数等统计，如"今年出差了几次" |
| C3 | 出差单元对比 | 用户对比不同时期的出差，如"Q1和Q2出差费用对比" |
| C4 | 出差单元异常检测 | 用户询问出差中的问题，如"这次出差有没有缺票据" |
| C5 | 出差单元优化建议 | 用户询问优化建议，如"怎么优化这次出差安排" |

### D类：全局查询
| 标签 | 场景名 | 描述 |
|------|--------|------|
| D1 | 全局统计概览 | 用户询问总体情况，如"今年差旅总花费" |
| D2 | 全局趋势分析 | 用户询问趋势变化，如"今年差旅趋势" |
| D3 | 全局异常检测 | 用户询问整体异常，如"全年差旅有没有异常报销" |

## 数据库表结构
)KVR";

// Slot rules and the reply format; the two leading line feeds leave two empty
// lines after the warehouse description.
constexpr std::string_view kIntentTail = "\n\n" R"KVR(## 槽位提取规则
请从用户查询中提取以下槽位（如果存在）：
- time: 时间范围描述，如"3月份"、"Q1"、"去年"、"今天"、"4月15日"
- ticket_type: 票据类型描述，如"酒店发票"、"机票"、"网约车"、"餐饮"
- city: 城市描述，如"上海"、"北京"
- amount: 金额条件描述，如"超过500元"、"少于1000元"
- dimension: 分析维度描述，如"对比"、"统计"、"晚数"

## 输出格式要求
输出必须是严格的JSON格式，包含以下字段：
- scene_tag: 识别的场景标签（A1-A4, B1-B4, C1-C5, D1-D3中的一个）
- confidence: 置信度，0.0-1.0之间的浮点数
- slots: 槽位对象，键为槽位名，值为提取的内容

## 输出示例
{"scene_tag": "B2", "confidence": 0.9, "slots": {"time": "3月份", "ticket_type": "酒店发票"}}

{"scene_tag": "C1", "confidence": 0.85, "slots": {"time": "4月份", "city": "上海"}}

## 注意事项
1. 只输出JSON，不要输出其他文字
2. JSON格式要严格正确，不要包含注释
3. 如果某个槽位没有提取到，可以不包含该键
4. 置信度要根据匹配的准确性给出，规则匹配越明确置信度越高
)KVR";

}  // namespace

const std::string& intent_system_prompt() {
  // The initialiser runs once, and the language guards it when several threads make the first call
  // together.
  static const std::string prompt = [] {
    std::string out(kIntentHead);
    // The head's last line is a heading, so the description has to be appended directly after it.
    out += warehouse_schema_prompt();
    out += kIntentTail;
    return out;
  }();
  // The reference stays valid until the static is destroyed at program exit.
  return prompt;
}

}  // namespace kvr::ai::query
