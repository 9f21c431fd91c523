// The alignment task on a seeded, clustered warehouse: outcomes of worked
// questions with and without the model's draft, the follow-up shortcut, the
// completion of dependent questions and the database step's transaction.
#include "ai/plan/insight_align.h"
#include "ai/plan/plan_extract.h"
#include "ai/query/rewriter.h"
#include "align_fixture.h"

#include <gtest/gtest.h>

#include <future>

namespace kvr::ai::plan::test {
namespace {

using conversation::ConversationMessage;
using kvr::test::LlmFake;

// Runs the whole alignment against the seeded warehouse and checks it from three sides: the
// outcome returned, the phases written to the log, and the requests that reached the model fake.
class InsightAlignTest : public AlignDbTest {
 protected:
  std::expected<AlignmentOutcome, std::string> align(std::string q, const InsightConfig& config,
                                                     const std::vector<ConversationMessage>& history = {},
                                                     std::optional<QueryPlan> last = std::nullopt) {
    return insight_align(std::move(last), manager_, config, std::move(q), history);
  }
  // The timing words of the "insight_align" record, in order.
  std::vector<std::string> timing_words() const {
    // A log line with a phase gives that word, and one with an outcome gives the word behind an
    // equals sign, so " outcome=plan " becomes "=plan". The offsets 7 and 9 are the lengths of "
    // phase=" and " outcome=". The log grows during a test, so the result covers every alignment
    // run so far.
    std::vector<std::string> out;
    for (const auto& line : log_lines("[InsightTiming] insight_align ")) {
      if (auto p = line.find(" phase="); p != std::string::npos)
        out.push_back(line.substr(p + 7, line.find(' ', p + 7) - p - 7));
      else if (auto o = line.find(" outcome="); o != std::string::npos)
        out.push_back("=" + line.substr(o + 9, line.find(' ', o + 9) - o - 9));
    }
    return out;
  }
  // Answers draft requests with `draft` and everything else with the question unchanged.
  void answer_drafts_with(std::string draft) {
    // The draft is captured by copy because the handler is called after this function has
    // returned. A request is known as a draft request by its system prompt, which is the first
    // message.
    llm_.set_chat_handler([draft](const LlmFake::Request& r) {
      const bool is_draft = r.json["messages"][0]["content"] == plan_draft_system_prompt();
      return LlmFake::Reply::json(LlmFake::chat_completion_body(is_draft ? draft : "NO_CHANGE"));
    });
  }
};

const char* kind(const AlignmentOutcome& o) {
  if (std::holds_alternative<AlignedPlan>(o)) return "plan";
  if (std::holds_alternative<DeferToRag>(o)) return "defer";
  return "clarify";
}

// The settings carry a blank key, so no request may reach the fake, and the draft phase is logged
// as skipped.
TEST_F(InsightAlignTest, WorkedQuestionsWithoutTheModel) {
  struct Case {
    const char* question;
    double threshold;
    const char* outcome;
    std::optional<QueryIntent> intent;
  };
  // The threshold belongs to the case: the last question is run with 0.9 instead of 0.72 and has
  // to end in a question back to the user.
  for (const Case& c : {Case{"差旅政策是什么", 0.72, "defer", std::nullopt},
                        Case{"3月份出差花了多少", 0.72, "plan", QueryIntent::aggregate},
                        Case{"行程回顾：全部", 0.72, "plan", QueryIntent::trip_timeline},
                        Case{"哪些航线重复坐过", 0.9, "clarify", std::nullopt}}) {
    SCOPED_TRACE(c.question);
    InsightConfig config = config_without_model();
    config.clarify_threshold = c.threshold;
    auto out = align(c.question, config);
    ASSERT_TRUE(out) << out.error();
    EXPECT_STREQ(kind(*out), c.outcome);
    if (auto* p = std::get_if<AlignedPlan>(&*out)) {
      EXPECT_EQ(p->plan.intent, *c.intent);
      // The plan is held twice in the outcome, once directly and once in the envelope, and the two
      // must agree.
      EXPECT_EQ(p->envelope.plan, p->plan);
      EXPECT_EQ(p->query, c.question);
    }
    if (auto* q = std::get_if<Clarify>(&*out)) {
      EXPECT_TRUE(q->envelope.clarifying_question);
    }
  }
  EXPECT_EQ(llm_.request_count(), 0u);
  // Five words per question, in the order asked. The phases are the same for every outcome, so
  // even a question passed on to RAG has gone through the database step.
  EXPECT_EQ(timing_words(),
            (std::vector<std::string>{"plan_draft_skip", "rewrite_query", "enrich_context", "align_db", "=defer_to_rag",
                                      "plan_draft_skip", "rewrite_query", "enrich_context", "align_db", "=plan",
                                      "plan_draft_skip", "rewrite_query", "enrich_context", "align_db", "=plan",
                                      "plan_draft_skip", "rewrite_query", "enrich_context", "align_db", "=clarify"}));
  const auto settings = log_lines("[InsightPlan] clarify_threshold=");
  ASSERT_EQ(settings.size(), 4u);
  EXPECT_TRUE(settings[0].ends_with(
      "[InsightPlan] clarify_threshold=0.72 llm_plan_extract=true draft_weight=0.85 query_preview=差旅政策是什么…"))
      << settings[0];
  // The space after 0.9 makes sure the number ends there.
  EXPECT_NE(settings[3].find("clarify_threshold=0.9 "), std::string::npos);
}

// Asks the same fare question without a draft, with a strong one and with a weak one, so a
// difference in the plan comes from the draft. A place question in between covers a draft that
// needs the warehouse.
TEST_F(InsightAlignTest, TheModelDraftSteersTheRules) {
  // An extreme the rules do not see on their own.
  const std::string fare = "今年坐高铁最贵的一次是哪次";
  auto plain = align(fare, config_without_model());
  ASSERT_TRUE(plain) << plain.error();
  const auto* plain_plan = std::get_if<AlignedPlan>(&*plain);
  // The baseline may end in something other than a plan; what matters is that no extremum filter
  // appears.
  EXPECT_FALSE(plain_plan && plain_plan->plan.scopes.extra_filters.contains("extremum_metric"));

  // A draft's confidence is weighted before it is compared with the threshold: 0.95 x 0.85 is
  // about 0.81, above 0.72, so this one counts.
  answer_drafts_with(R"({"template_id":"extremum_metric","confidence":0.95,"entity":"train","metric":"amount","agg":"max","time_raw":"今年"})");
  auto steered = align(fare, config_with_model());
  ASSERT_TRUE(steered) << steered.error();
  const auto* plan = std::get_if<AlignedPlan>(&*steered);
  ASSERT_TRUE(plan) << kind(*steered);
  // The filter holds the draft's entity, metric and agg plus a depart_from_home of false, which
  // the draft did not mention. The template name and the confidence are not copied into it.
  EXPECT_EQ(plan->plan.scopes.extra_filters["extremum_metric"],
            (nlohmann::json{{"agg", "max"}, {"depart_from_home", false}, {"entity", "train"}, {"metric", "amount"}}));
  // The first run wrote four phases and an outcome at positions 0 to 4, so position 5 is the first
  // phase of the second run.
  EXPECT_EQ(timing_words()[5], "plan_draft");

  // A place the rules cannot name: the draft's place is looked up in the
  // warehouse and, not found there, asked back.
  answer_drafts_with(R"({"template_id":"last_visit_place","confidence":0.92,"place_raw":"澄岳"})");
  auto place = align("澄岳园区那次是哪天", config_with_model());
  ASSERT_TRUE(place) << place.error();
  const auto* clarify = std::get_if<Clarify>(&*place);
  ASSERT_TRUE(clarify) << kind(*place);
  // The question asked back must name the place, so the user can see what was not found.
  EXPECT_NE(clarify->envelope.clarifying_question.value_or("").find("澄岳"), std::string::npos);

  // A weak draft (0.8 x 0.85 below 0.72) is kept but does not count.
  answer_drafts_with(R"({"template_id":"extremum_metric","confidence":0.8,"entity":"train","metric":"amount","agg":"max"})");
  auto weak = align(fare, config_with_model());
  ASSERT_TRUE(weak);
  const auto* weak_plan = std::get_if<AlignedPlan>(&*weak);
  EXPECT_FALSE(weak_plan && weak_plan->plan.scopes.extra_filters.contains("extremum_metric"));
}

TEST_F(InsightAlignTest, RewrittenFollowUpIsWhatTheRulesSee) {
  const std::vector<ConversationMessage> history = {{"user", "3月份出差花了多少"}, {"assistant", "共 3,250 元"}};
  // Tells the two kinds of request apart by system prompt: the rewrite gets a full question, the
  // draft gets a template of "none".
  llm_.set_chat_handler([](const LlmFake::Request& r) {
    const auto& system = r.json["messages"][0]["content"];
    const bool is_rewrite = system == query::rewrite_system_prompt();
    return LlmFake::Reply::json(LlmFake::chat_completion_body(is_rewrite ? "2024年3月出差花了多少"
                                                                         : R"({"template_id":"none"})"));
  });
  auto out = align("那些呢", config_with_model(), history);
  ASSERT_TRUE(out) << out.error();
  const auto* p = std::get_if<AlignedPlan>(&*out);
  ASSERT_TRUE(p) << kind(*out);
  // The outcome carries the rewritten question, not the one the user typed.
  EXPECT_EQ(p->query, "2024年3月出差花了多少");
  EXPECT_EQ(p->plan.intent, QueryIntent::aggregate);
  ASSERT_TRUE(p->plan.time.absolute_range);
  // The month comes from the rewritten text, since "那些呢" names no time itself.
  EXPECT_EQ(p->plan.time.absolute_range->start_date, "2024-03-01");
  EXPECT_EQ(log_lines("[InsightPlan] 查询改写: '那些呢' -> '2024年3月出差花了多少'").size(), 1u);
  // The draft went with the history (its own request), and found nothing to keep.
  const auto requests = llm_.requests();
  // One request for the draft and one for the rewrite. The first holds four messages: the system
  // prompt, the two of the history and the question.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json["messages"].size(), 4u);
  // A draft with the template "none" is logged as skipped, even though its request was sent.
  EXPECT_EQ(timing_words().front(), "plan_draft_skip");
  // The preview names the question as the page sent it.
  EXPECT_EQ(log_lines("query_preview=那些呢…").size(), 1u);
}

// A short follow-up such as "上海呢" can take over the previous plan and return before the database
// step. The test proves this by holding the connection lock during the call.
TEST_F(InsightAlignTest, FollowUpShortcutInheritsWithoutTheDatabase) {
  auto first = align("3月份出差花了多少", config_without_model());
  ASSERT_TRUE(first);
  const QueryPlan previous = std::get<AlignedPlan>(*first).plan;
  // The first question has already written its words, so the later comparison starts behind them.
  const std::size_t words_before = timing_words().size();

  // The plan may come from the argument or from the newest "assistant" message.
  const std::vector<ConversationMessage> history = {{"user", "3月份出差花了多少"}, {"assistant", "共 3,250 元", previous},
                                                    {"Assistant", "别的", std::nullopt}};
  // The first round passes the plan as an argument with an empty history; the second passes no
  // plan and leaves it to be found in the history. There the last entry is written "Assistant" and
  // has no plan, so it must not hide the one before it.
  for (const auto& [last, hist] :
       {std::pair{std::optional<QueryPlan>(previous), std::vector<ConversationMessage>{}},
        std::pair{std::optional<QueryPlan>(), history}}) {
    // While the shortcut runs, the shared connection stays someone else's.
    auto held = manager_->connection().lock();
    // Runs on another thread because this one keeps the lock. If the shortcut needed the
    // connection it would block, and the wait would end without a result.
    auto out = std::async(std::launch::async, [&] { return align("上海呢", config_without_model(), hist, last); });
    ASSERT_EQ(out.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = out.get();
    ASSERT_TRUE(r) << r.error();
    const auto* p = std::get_if<AlignedPlan>(&*r);
    ASSERT_TRUE(p) << kind(*r);
    // The note and the fixed confidence of 0.9 mark an inherited plan.
    EXPECT_EQ(p->envelope.alignment_notes, std::vector<std::string>{"inherit:follow_up_shortcut"});
    EXPECT_EQ(p->envelope.confidence, 0.9);
    EXPECT_EQ(p->plan.intent, QueryIntent::aggregate);
    EXPECT_EQ(p->plan.metrics, previous.metrics);
  }
  const auto words = timing_words();
  // Both rounds end right after the rewrite phase, with neither enrich_context nor align_db.
  EXPECT_EQ(std::vector<std::string>(words.begin() + words_before, words.end()),
            (std::vector<std::string>{"plan_draft_skip", "rewrite_query", "=follow_up_inherit", "plan_draft_skip",
                                      "rewrite_query", "=follow_up_inherit"}));
  EXPECT_EQ(log_lines("[InsightPlan] 追问继承短路: query='上海呢' intent=Aggregate").size(), 2u);

  // A full anomaly scan never inherits; nor does a candidate that cannot run.
  auto scan = align("上海全部异常", config_without_model(), {}, previous);
  ASSERT_TRUE(scan);
  ASSERT_TRUE(std::holds_alternative<AlignedPlan>(*scan));
  EXPECT_EQ(std::get<AlignedPlan>(*scan).plan.intent, QueryIntent::anomaly_scan);
  QueryPlan broken = previous;
  // Without metrics the inherited plan cannot run, so the question has to take the ordinary path.
  broken.metrics.clear();
  auto fallen = align("上海呢", config_without_model(), {}, broken);
  ASSERT_TRUE(fallen) << fallen.error();
  // Still the two lines from the loop above, so neither the scan nor the broken plan used the
  // shortcut.
  EXPECT_EQ(log_lines("追问继承短路").size(), 2u);
  // The scene is the one thing left to inherit, as the metrics were cleared, so the completed
  // question has a single part.
  EXPECT_EQ(log_lines("[InsightPlan] 对话上下文补全: '上海呢' -> '上海呢（继承场景：汇总统计）'").size(), 1u);
  // The log writes "defer_to_rag" where kind() says "defer", so this holds for a plan or a
  // question back, not for a deferral.
  EXPECT_EQ(timing_words().back(), "=" + std::string(kind(*fallen)));
}

// The three plans build on each other: the first has no time, the second adds a date range, and
// the third adds the user's own wording for the time as well.
TEST_F(InsightAlignTest, DependentQuestionsAreCompletedFromTheConversation) {
  QueryPlan previous;
  previous.intent = QueryIntent::aggregate;
  previous.metrics = {"total_spend_all_types", "trip_ticket_count"};
  QueryPlan ranged = previous;
  ranged.time.absolute_range = AbsoluteDateRange{"2024-03-01", "2024-03-31"};
  QueryPlan spanned = ranged;
  spanned.time.raw_text_spans = {"3月份"};
  struct Case {
    const char* name;
    std::string question;
    std::vector<ConversationMessage> history;
    std::optional<QueryPlan> previous;
    std::string completed;
  };
  // The time is taken from the newest user message that has a range, then from the wording in the
  // previous plan, then from that plan's range. The spanned plan has both of the latter, and "3月份"
  // wins. Metrics, scene and the drill-down to details come from the previous plan, so without one
  // the second case gets the time alone.
  const std::vector<Case> cases = {
      {"worked example", "把明细拉一下",
       {{"user", "2024-03-01至2024-03-31的差旅"}, {"assistant", "共 3,250 元"}}, previous,
       "把明细拉一下（时间范围：2024-03-01至2024-03-31；继承指标：total_spend_all_types,trip_ticket_count；"
       "继承场景：汇总统计；下钻：明细列表）"},
      {"newest user range wins over older and assistant ones", "看看明细",
       {{"user", "2024-01-01至2024-01-31"}, {"user", "2024-02-01至2024-02-29"}, {"assistant", "2024-05-01至2024-05-31"}},
       std::nullopt, "看看明细（时间范围：2024-02-01至2024-02-29）"},
      {"previous plan's first span", "看看明细", {{"user", "你好"}}, spanned,
       "看看明细（时间范围：3月份；继承指标：total_spend_all_types,trip_ticket_count；继承场景：汇总统计；下钻：明细列表）"},
      {"previous plan's range", "上海呢", {{"user", "你好"}}, ranged,
       "上海呢（时间范围：2024-03-01至2024-03-31；继承指标：total_spend_all_types,trip_ticket_count；继承场景：汇总统计）"},
      {"anaphora and no time anywhere", "那些呢", {{"user", "你好"}}, previous, "那些呢"},
      {"no history: the plan parts alone", "上海呢", {}, previous,
       "上海呢（继承指标：total_spend_all_types,trip_ticket_count；继承场景：汇总统计）"},
      {"standalone scene", "异常扫描：全部", {{"user", "2024-03-01至2024-03-31"}}, previous, "异常扫描：全部"},
      {"nothing to inherit", "上海呢", {}, std::nullopt, "上海呢"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(complete_question_from_context(c.question, c.history, c.previous), c.completed);
  }
  // One line for each question that was changed. The other three cases come back as they were and
  // log nothing.
  EXPECT_EQ(log_lines("[ConversationContext] 继承前序上下文: ").size(), 5u);
}

TEST_F(InsightAlignTest, DatabaseStepHoldsOneTransaction) {
  {
    // The guard lives in its own block so that the lock is free again, though poisoned, before the
    // next call asks for it.
    auto g = manager_->connection().lock();
    g.poison();
  }
  // The two numbers are the threshold and the draft weight used in the fixture's settings.
  auto env = align_with_database("3月份出差花了多少", std::nullopt, *manager_, 0.72, 0.85);
  ASSERT_TRUE(env) << env.error();
  EXPECT_TRUE(env->plan);
  EXPECT_EQ(log_lines("[WARN] [数据库] 连接锁被污染，尝试恢复...").size(), 1u);

  // A transaction left open by someone else: BEGIN fails, the rules do not run.
  {
    // The transaction belongs to the connection and not to the guard, so it stays open when the
    // block ends. SQLite does not allow a BEGIN inside another transaction, which makes the
    // alignment's own BEGIN fail.
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->exec("BEGIN"));
  }
  auto failed = align("3月份出差花了多少", config_without_model());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("语义对齐失败: ")) << failed.error();
  EXPECT_EQ(timing_words().back(), "enrich_context");  // no align_db, no outcome
  {
    // ROLLBACK succeeds only while a transaction is open, so this also shows that the failed step
    // left the other user's transaction alone. Without it the next alignment would fail in the
    // same way.
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->exec("ROLLBACK"));
    EXPECT_FALSE(g->in_transaction());
  }
  // Back in autocommit after a step, so the next user can begin its own.
  ASSERT_TRUE(align("3月份出差花了多少", config_without_model()));
  auto g = manager_->connection().lock();
  EXPECT_FALSE(g->in_transaction());
}

// A fault inside the rules: the transaction is rolled back, the answer is
// the panicked text, and the poisoned lock is taken over by the next user.
TEST_F(InsightAlignTest, AFaultInTheRulesIsAPanickedTaskAndTheNextUserRecovers) {
  // The first pass throws a standard exception, the second a plain int, since the two are caught
  // differently and give different texts.
  for (bool standard : {true, false}) {
    SCOPED_TRACE(standard);
    // The rules are passed in as a function, which lets the test fail in the middle of the step
    // with the transaction already open.
    auto failed = run_alignment_rules(*manager_, [&](util::sqlite::Connection& conn) -> PlanEnvelope {
      EXPECT_TRUE(conn.in_transaction());
      // A write made just before the fault, so the rollback can be seen in the table afterwards.
      EXPECT_TRUE(conn.exec("INSERT INTO data_migrations (version, description) VALUES (900, 'written by the rules')"));
      if (standard) throw std::runtime_error("rule fault");
      throw 7;
    });
    ASSERT_FALSE(failed);
    // The message of a standard exception is kept; other thrown values have none, so a fixed text
    // stands in.
    EXPECT_EQ(failed.error(), standard ? "后台任务 panicked: rule fault" : "后台任务 panicked: unknown fault");
    // The mark stays on the lock after the failed step has returned, and it is left to the next
    // user to clear it.
    EXPECT_TRUE(manager_->connection().is_poisoned());

    // An ordinary alignment on the same connection has to work at once, with no repair by the
    // test.
    auto next = align_with_database("3月份出差花了多少", std::nullopt, *manager_, 0.72, 0.85);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->plan);
    auto g = manager_->connection().lock();
    EXPECT_FALSE(g->in_transaction());
    EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM data_migrations WHERE version = 900"), 0);  // rolled back
  }
  // One warning for each pass: the alignment after the fault recovers the lock, and the checks
  // that lock it afterwards find it in order.
  EXPECT_EQ(log_lines("[WARN] [数据库] 连接锁被污染，尝试恢复...").size(), 2u);
}

}  // namespace
}  // namespace kvr::ai::plan::test
