// Anomaly findings made uniform, and the audit summary answer over them.
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/presentation/template_answer_parts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>

namespace kvr::ai::plan::presentation {

namespace {

// Rule ids match exactly, and an id named nowhere here counts as compliance. That default has
// weight: compliance findings enter the priority table of the audit summary whatever their
// severity, so a new rule of another category has to be added to a list.
FindingCategory category_of(std::string_view rule_id) {
  static constexpr std::string_view kCompleteness[] = {"hotel_no_folio",         "hotel_stay_gap",
                                                       "missing_return_ticket",  "long_trip_no_transport",
                                                       "ride_invoice_no_itinerary", "ride_itinerary_no_invoice"};
  static constexpr std::string_view kAmount[] = {"folio_gt_invoice",
                                                 "ride_amount_mismatch",
                                                 "hotel_nightly_rate_deviation",
                                                 "train_route_amount_deviation",
                                                 "flight_route_amount_deviation",
                                                 "legacy_amount_deviation"};
  for (std::string_view id : kCompleteness)
    if (id == rule_id) return FindingCategory::completeness;
  for (std::string_view id : kAmount)
    if (id == rule_id) return FindingCategory::amount;
  if (rule_id == "legacy_date_gap") return FindingCategory::timeline;
  if (rule_id == "high_other_ratio" || rule_id == "missing_critical_fields") return FindingCategory::data_quality;
  return FindingCategory::compliance;
}

nlohmann::json json_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
// JSON has no notation for NaN or infinity, so such a number becomes null. The overload for
// optionals passes through here too, giving null both for an absent and for a non-finite value.
nlohmann::json json_number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }
nlohmann::json json_number(const std::optional<double>& v) { return v ? json_number(*v) : nlohmann::json(); }

// Lifts one date gap into the uniform finding shape. `n` is the position within the gap list
// alone, so the first gap becomes "legacy_gap_0"; the severity is a warning whatever the length of
// the gap.
AnomalyFinding gap_finding(const DateGap& gap, std::size_t n) {
  AnomalyFinding f;
  f.finding_id = fmt::format("legacy_gap_{}", n);
  f.category = FindingCategory::timeline;
  f.rule_id = "legacy_date_gap";
  f.name_zh = "行程日期间隔异常";
  f.severity = FindingSeverity::warning;
  f.description = format_date_gap_finding(gap);
  f.ticket_ids = date_gap_ticket_ids(gap);
  f.metadata = date_gap_evidence(gap);
  return f;
}

AnomalyFinding amount_finding(const AmountAnomaly& a, std::size_t n) {
  AnomalyFinding f;
  f.finding_id = fmt::format("legacy_amount_{}", n);
  f.category = FindingCategory::amount;
  f.rule_id = "legacy_amount_deviation";
  f.name_zh = "金额偏离同类均值";
  // The bound is strict: exactly 100 stays info. The description rounds to whole percent, so a
  // deviation of 100.4 reads "100%" and is still a warning.
  f.severity = a.deviation_pct > 100 ? FindingSeverity::warning : FindingSeverity::info;
  f.description = fmt::format("金额 ¥{} 偏离同类均值 {:.0f}%", format_amount_plain(a.amount), a.deviation_pct);
  f.ticket_ids = {a.ticket_id};
  f.metadata = nlohmann::json{{"ticket_id", a.ticket_id},
                              {"amount", json_number(a.amount)},
                              {"average_amount", json_number(a.average_amount)},
                              {"deviation_pct", json_number(a.deviation_pct)}};
  return f;
}

std::string_view severity_word(FindingSeverity s) {
  switch (s) {
    case FindingSeverity::error: return "严重";
    case FindingSeverity::warning: return "需核实";
    case FindingSeverity::info: return "提示";
  }
  // Reached only by a value outside the enumerators, which then reads like info.
  return "提示";
}

// Each finding is counted once by category and once by severity, so either group of counters adds
// up to total_findings. A single compliance finding of severity error gives total 1, compliance 1
// and error 1.
FindingCounts count_findings(const std::vector<AnomalyFinding>& findings) {
  FindingCounts c;
  c.total_findings = findings.size();
  for (const AnomalyFinding& f : findings) {
    switch (f.category) {
      case FindingCategory::compliance: ++c.compliance_count; break;
      case FindingCategory::completeness: ++c.completeness_count; break;
      case FindingCategory::amount: ++c.amount_count; break;
      case FindingCategory::timeline: ++c.timeline_count; break;
      case FindingCategory::data_quality: ++c.data_quality_count; break;
    }
    switch (f.severity) {
      case FindingSeverity::error: ++c.error_count; break;
      case FindingSeverity::warning: ++c.warning_count; break;
      case FindingSeverity::info: ++c.info_count; break;
    }
  }
  return c;
}

}  // namespace

std::vector<std::string> date_gap_ticket_ids(const DateGap& gap) {
  std::vector<std::string> ids;
  if (gap.before_ticket_id) ids.push_back(*gap.before_ticket_id);
  // The two optionals are compared as wholes: with no ticket before the gap, the one after it
  // still differs and is kept. The same ticket on both sides is listed once.
  if (gap.after_ticket_id && gap.after_ticket_id != gap.before_ticket_id) ids.push_back(*gap.after_ticket_id);
  return ids;
}

// Every key is written even when its value is missing, as null, so a reader can rely on the full
// set of keys. The two briefs are built from the same type, city and date fields that stand beside
// them.
nlohmann::json date_gap_evidence(const DateGap& gap) {
  return nlohmann::json{
      {"before_date", gap.before_date},
      {"after_date", gap.after_date},
      {"gap_days", gap.gap_days},
      {"expected_location", json_text(gap.expected_location)},
      {"before_ticket_id", json_text(gap.before_ticket_id)},
      {"after_ticket_id", json_text(gap.after_ticket_id)},
      {"before_line_type", json_text(gap.before_line_type)},
      {"after_line_type", json_text(gap.after_line_type)},
      {"before_origin_city", json_text(gap.before_origin_city)},
      {"before_dest_city", json_text(gap.before_dest_city)},
      {"after_origin_city", json_text(gap.after_origin_city)},
      {"after_dest_city", json_text(gap.after_dest_city)},
      {"before_amount", json_number(gap.before_amount)},
      {"after_amount", json_number(gap.after_amount)},
      {"before_trip_brief",
       format_ticket_brief(gap.before_line_type, gap.before_origin_city, gap.before_dest_city, gap.before_date)},
      {"after_trip_brief",
       format_ticket_brief(gap.after_line_type, gap.after_origin_city, gap.after_dest_city, gap.after_date)}};
}

// Rule findings take precedence: if the report has even one, the three heuristic lists are left
// out entirely. Otherwise those lists are converted in the order duplicates, date gaps, amounts,
// which is also the order in which the summary's priority table meets them.
std::vector<AnomalyFinding> build_anomaly_findings(const AnomalyScanResult& report) {
  std::vector<AnomalyFinding> out;
  if (!report.findings.empty()) {
    out.reserve(report.findings.size());
    for (std::size_t n = 0; n < report.findings.size(); ++n) {
      const RuleFinding& r = report.findings[n];
      // The suffix is the position in the whole list, not a count per rule, which keeps ids
      // distinct when a rule fires repeatedly: two hits of "folio_gt_invoice" at positions 0 and 3
      // end in _0 and _3.
      out.push_back(AnomalyFinding{fmt::format("{}_{}", r.rule_id, n), category_of(r.rule_id), r.rule_id, r.name_zh,
                                   r.severity, r.description, r.ticket_ids, r.cluster_id, r.metadata});
    }
    return out;
  }
  for (std::size_t n = 0; n < report.duplicate_groups.size(); ++n) {
    const DuplicateGroup& d = report.duplicate_groups[n];
    out.push_back(AnomalyFinding{fmt::format("legacy_dup_{}", n), FindingCategory::compliance,
                                 "legacy_heuristic_duplicate", "疑似重复票据", FindingSeverity::warning, d.description,
                                 d.ticket_ids, std::nullopt, std::nullopt});
  }
  for (std::size_t n = 0; n < report.date_gaps.size(); ++n) out.push_back(gap_finding(report.date_gaps[n], n));
  for (std::size_t n = 0; n < report.amount_deviations.size(); ++n)
    out.push_back(amount_finding(report.amount_deviations[n], n));
  return out;
}

// Builds the findings once and takes the markdown, the table and the payload from them, so the
// counts agree throughout. The counting and the listing have to come before the findings are moved
// into the payload near the end.
InsightResponse render_audit_summary_answer(AnswerContext ctx, const AnomalyScanOutcome& scan) {
  std::vector<AnomalyFinding> findings = build_anomaly_findings(scan.report);
  const FindingCounts c = count_findings(findings);
  const std::string_view scope = scan.all_time ? "本次对**全部票据**" : "";

  std::vector<std::string> lines;
  if (c.total_findings > 0)
    lines.push_back(fmt::format(
        "## 🚨 审计摘要\n\n{}共发现 **{}** 项异常（合规 {} · 完整性 {} · 金额 {} · 时间轴 {} · 数据质量 {}），已扫描 **{}** 张票据。",
        scope, c.total_findings, c.compliance_count, c.completeness_count, c.amount_count, c.timeline_count,
        c.data_quality_count, scan.scanned_ticket_count));
  else
    lines.push_back(fmt::format("## 🚨 审计摘要\n\n{}未发现明显异常。已扫描 **{}** 张票据，数据质量良好。", scope,
                                scan.scanned_ticket_count));

  // Same test as the row filter below, applied to the counts: the heading and table header appear
  // only when at least one row will follow.
  if (c.error_count >= 1 || c.compliance_count >= 1) {
    lines.emplace_back("\n## 🔴 优先处理\n");
    lines.emplace_back("| 规则 | 级别 | 说明 |");
    lines.emplace_back("|------|------|------|");
    std::size_t listed = 0;
    for (const AnomalyFinding& f : findings) {
      // Lists the first five matches in the order of the findings, with no sorting by severity.
      // The totals above and below still count those left out.
      if (listed == 5) break;
      // Either property qualifies: an info-level compliance finding is listed, an amount finding
      // of severity warning is not.
      if (f.category != FindingCategory::compliance && f.severity != FindingSeverity::error) continue;
      lines.push_back(fmt::format("| {} | {} | {} |", f.name_zh, severity_word(f.severity), f.description));
      ++listed;
    }
  }

  // Written even when the scan found nothing; the rows then show zeros.
  lines.emplace_back("\n## 📋 分类汇总\n");
  lines.emplace_back("| 类别 | 数量 |");
  lines.emplace_back("|------|------|");
  lines.push_back(fmt::format("| 合规风险 | {} |", c.compliance_count));
  lines.push_back(fmt::format("| 行程完整性 | {} |", c.completeness_count));
  lines.push_back(fmt::format("| 金额异常 | {} |", c.amount_count));
  lines.push_back(fmt::format("| 时间轴 | {} |", c.timeline_count));
  lines.push_back(fmt::format("| 数据质量 | {} |", c.data_quality_count));

  lines.emplace_back("\n## ✅ 处理建议\n");
  // Timeline and data quality findings have no advice of their own, so a scan with only those gets
  // just the closing pointer to the panel.
  if (c.total_findings > 0) {
    if (c.compliance_count >= 1) lines.emplace_back("1. 优先核查重复发票与时段冲突项，避免重复报销。");
    if (c.completeness_count >= 1) lines.emplace_back("2. 补充缺失的返程票、酒店水单或网约车行程单。");
    if (c.amount_count >= 1) lines.emplace_back("3. 核实金额偏离较大的票据，确认水单与发票一致。");
    lines.emplace_back("4. 明细见下方异常面板，可按类别切换查看。");
  } else {
    lines.emplace_back("1. 继续保持规范的票据归档习惯。");
    lines.emplace_back("2. 可定期使用「全部票据」扫描做质量验收。");
  }

  // Shorter than the summary table in the text: only three of the five categories, so its rows can
  // add up to less than the total.
  AnswerTable table{"异常分类汇总",
                    fmt::format("| 类别 | 数量 |\n|------|------|\n| 合规风险 | {} |\n| 行程完整性 | {} |\n| 金额异常 | {} |",
                                c.compliance_count, c.completeness_count, c.amount_count),
                    {"类别", "数量"}};

  AnomalyStructured payload;
  payload.rule_findings = scan.report.findings;
  // Mirrors the precedence in build_anomaly_findings, so the payload never carries heuristic lists
  // that the findings ignored.
  if (scan.report.findings.empty()) {
    payload.duplicates = scan.report.duplicate_groups;
    payload.missing_dates = scan.report.date_gaps;
    payload.amount_anomalies = scan.report.amount_deviations;
  }
  // These three counts come from the payload's lists, not the report's, and are therefore 0
  // whenever rule findings exist.
  payload.duplicate_count = payload.duplicates.size();
  payload.date_gap_count = payload.missing_dates.size();
  payload.amount_anomaly_count = payload.amount_anomalies.size();
  payload.rule_finding_count = scan.report.findings.size();
  payload.start_date = scan.start_date;
  payload.end_date = scan.end_date;
  payload.all_time = scan.all_time;
  payload.scanned_ticket_count = scan.scanned_ticket_count;
  payload.summary = c;
  // The last use of `findings`, which is moved from here on; the answer line below uses the counts
  // in `c` instead.
  payload.findings = std::move(findings);
  return make_answer(ctx, ResponseKind::anomaly,
                     fmt::format("异常扫描：{} 项问题（扫描 {} 张票据）", c.total_findings, scan.scanned_ticket_count),
                     join_lines(lines), {std::move(table)}, std::move(payload));
}

}  // namespace kvr::ai::plan::presentation
