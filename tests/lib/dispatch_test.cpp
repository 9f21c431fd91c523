/*
 * Checks how a command call travels from the page's name and JSON arguments to one answer, using
 * the process-wide command registry and a fake app that records events. The fixture's call() hands
 * a name, arguments and an AnswerBox responder to dispatch_command; the tests then wait on the
 * box, or look at it at once where the answer must come before dispatch returns. They cover the
 * command table, argument errors, stream cancelling, the statistics refresh on its own thread, and
 * bodies that block or throw. Database manager, logger, refresh and command bodies are global
 * state, so a test that replaces one relies on the fixture or ScopedBody to put it back.
 */
#include "db/connection.h"
#include "lib/command_registry.h"
#include "lib/command_table.h"
#include "lib/dispatch.h"
#include "lib/statistics_etl_start.h"
#include "lib/stream_cancel.h"
#include "lib/test_support.h"
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <future>

using namespace std::string_literals;

namespace kvr::lib {
namespace {

using test::AnswerBox;
using test::FakeApp;

// The names in the order the page's contract lists them.
const std::vector<std::string> kExpectedNames = {
    "load_tickets", "save_tickets", "load_servers", "save_servers", "test_email_connection", "fetch_emails",
    "scan_all_servers", "scan_and_classify_emails", "scan_and_classify_emails_stream", "create_archive",
    "export_archive", "get_data_directory", "get_attachments_directory", "download_ticket_email_attachments",
    "batch_download_ticket_attachments", "archive_task_with_attachment_download", "extract_pdf_content",
    "batch_extract_pdf", "extract_pdf_text_only", "sync_ocr_runtime_config_from_cloud",
    "get_ocr_runtime_public_config", "db_create_archive_record", "db_update_archive_statistics",
    "db_complete_archive_task", "db_get_archive_record", "db_list_archive_records", "db_soft_delete_archive_record",
    "db_cleanup_orphan_ride_hailing_records", "db_cleanup_orphan_hotel_stays", "db_relink_hotel_invoices_to_stays",
    "db_relink_hotel_folios_to_stays", "db_get_archive_statistics", "db_get_archive_trend_statistics",
    "db_list_tickets", "get_ticket_local_paths", "db_get_other_ticket_count", "db_list_hotel_stays",
    "db_manual_transfer_ticket", "db_list_ride_hailing_trips", "db_list_flight_tickets", "db_list_train_tickets",
    "db_get_ticket_count", "db_get_archive_count", "db_get_hotel_stay_count", "db_get_archive_details",
    "db_get_archive_emails", "db_get_archive_tickets", "db_delete_ticket", "db_delete_tickets",
    "db_delete_hotel_stay", "db_delete_ride_hailing_trip", "check_archive_emails_in_range",
    "get_auto_scan_date_range", "open_file_with_system", "read_file_as_base64", "save_file_dialog",
    "detect_duplicate_folios", "auto_deduplicate_folios", "check_duplicate_folios_in_stay",
    "update_ticket_classification", "update_ticket_content", "get_ticket_edit_history", "get_ticket_original_data",
    "check_ticket_duplicate", "get_ticket_detail", "select_export_directory", "export_tickets_command", "rag_query",
    "rag_query_stream", "cancel_ai_stream", "sync_ticket_embeddings", "regenerate_all_embeddings",
    "cleanup_deleted_embeddings", "resync_all_embeddings", "sync_ai_runtime_config_from_cloud", "get_ai_config",
    "set_ai_config", "get_embedding_status", "recluster_all_tickets", "get_trip_clusters", "get_trip_cluster_detail",
    "ai_insight_query", "ai_insight_query_stream", "calculate_trip_statistics", "run_statistics_etl",
    "calculate_hotel_nights", "compare_trip_periods", "detect_trip_anomalies", "select_import_files",
    "preclassify_files", "start_virtual_archive", "create_conversation", "list_conversations",
    "get_conversation_messages", "save_conversation_messages", "update_conversation_title", "delete_conversation",
    "get_cloud_device_info", "get_build_capabilities"};

// Fixture that starts a test with no database and no statistics refresh, and with XDG_DATA_HOME
// pointing into a temporary folder. Tests that need a database or a refresh install their own
// after SetUp.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no manager, a body that needs the database answers "数据库未初始化", which several tests use
    // as proof that dispatch got as far as the body.
    db::testing::replace_database_manager(nullptr);
    // The thread start is tested on its own; the real refresh has its tests.
    command_registry().set_statistics_refresh(nullptr);
  }
  // Undoes the global replacements even when an ASSERT left the test early, since gtest still runs
  // TearDown then. Without this, a refresh lambda holding references to a finished test's locals
  // would stay registered for the next one.
  void TearDown() override {
    db::testing::replace_database_manager(nullptr);
    command_registry().set_statistics_refresh(nullptr);
    logger::testing::replace_logger(nullptr);
  }

  // Dispatches and returns whether the call was taken; the answer lands in `box`.
  bool call(const std::string& name, nlohmann::json args, AnswerBox& box) {
    return dispatch_command(Invoke{name, std::move(args), box.responder(), app_});
  }

  // Must stay declared before xdg_, whose initialiser reads tmp_.path(). Members are destroyed in
  // reverse, so the override ends before the folder object does.
  test::TempDir tmp_;
  test::EnvOverride xdg_{"XDG_DATA_HOME", tmp_.path().string()};
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
};

// Puts a body in place of a command's for one test.
class ScopedBody {
 public:
  // replace() hands back the entry it displaced, and old_ keeps it for the destructor. The new
  // entry has only a plain body; its async slot is null. The registry is process-wide, so the swap
  // is seen by every dispatch while this object lives.
  ScopedBody(std::string_view name, CommandBody body)
      : name_(name), old_(command_registry().replace(name, CommandRegistry::Entry{std::move(body), nullptr})) {}
  // Restores the whole former entry, so a command that had no body before goes back to having
  // none.
  ~ScopedBody() { command_registry().replace(name_, old_); }

 private:
  std::string name_;
  CommandRegistry::Entry old_;
};

// Compares the table with kExpectedNames position by position, so adding, removing or moving a
// command means changing both lists together. The size check comes first and is fatal, because the
// loop indexes both by the same i.
TEST_F(DispatchTest, TableHoldsTheNamesInOrderWithTheirRunModes) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), kExpectedNames.size());
  std::size_t at_once = 0, own = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, kExpectedNames[i]) << i;
    // Compares addresses, not contents: the lookup has to return the table's own row.
    EXPECT_EQ(find_command(kExpectedNames[i]), &table[i]);
    if (table[i].mode == RunMode::AtOnce) ++at_once;
    if (table[i].mode == RunMode::OwnThread) ++own;
  }
  // Together with the names checked next, these counts are exact: three AtOnce rows and three
  // names found to be AtOnce leave no room for a fourth.
  EXPECT_EQ(at_once, 3u);
  EXPECT_EQ(own, 1u);
  for (const char* name : {"cancel_ai_stream", "get_cloud_device_info", "get_build_capabilities"})
    EXPECT_EQ(find_command(name)->mode, RunMode::AtOnce) << name;
  EXPECT_EQ(find_command("run_statistics_etl")->mode, RunMode::OwnThread);
}

// Sends an empty argument object to each name in turn. Commands with required keys may therefore
// answer with an argument error; only those without a body are held to a precise text.
TEST_F(DispatchTest, EveryNameIsTakenAndAnsweredOnceAndUnbuiltOnesSayNotImplemented) {
  for (const auto& name : kExpectedNames) {
    const bool has_body = static_cast<bool>(command_registry().find(name));
    AnswerBox box;
    ASSERT_TRUE(call(name, nlohmann::json::object(), box)) << name;
    auto r = box.wait();
    EXPECT_EQ(box.count(), 1) << name;
    // run_statistics_etl is left out because it takes no registered body: with no database here it
    // answers "数据库未初始化" instead of the not-implemented text.
    if (!has_body && name != "run_statistics_etl") {
      ASSERT_FALSE(r) << name << " must never answer success without a body";
      EXPECT_EQ(r.error(), "该功能尚未实现: " + name);
    }
  }
}

TEST_F(DispatchTest, NearMissesAreNotCommands) {
  // The s suffix on the entry with the NUL matters: it makes a 13-character string. As a plain
  // literal it would stop at the NUL and become "load_tickets", a real command, and the test would
  // fail.
  const std::vector<std::string> misses = {"Load_tickets", "LOAD_TICKETS", "load_tickets ", " load_tickets", "",
                                           "rag_quer", "db_cleanup_orphan_ride_hailing_records_",
                                           "load_tickets\0"s, "get_build_capabilities2"};
  for (const auto& name : misses) {
    AnswerBox box;
    EXPECT_FALSE(call(name, nlohmann::json::object(), box)) << name;
    EXPECT_EQ(find_command(name), nullptr);
    EXPECT_FALSE(box.answered()) << "the call stays untouched for the shell";
  }
  // Guards the list itself: the real name has 38 characters, so with its trailing underscore entry
  // 6 must have 39. Inserting an entry before it shifts the index and breaks this check.
  EXPECT_EQ(misses[6].size(), 39u);
}

TEST_F(DispatchTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  const std::string prefix = "invalid args `ticketRecordId` for command `get_ticket_detail`: ";
  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  // The first three cases stop at argument checking: key absent, null, wrong type. The last has a
  // valid string plus an unknown key, so it gets past the checks and fails only on the missing
  // database, which shows that extra keys are ignored.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), prefix + "command get_ticket_detail missing required key ticketRecordId"},
      {{{"ticketRecordId", nullptr}}, prefix + "invalid type: null, expected a string"},
      {{{"ticketRecordId", 5}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"ticketRecordId", "abc"}, {"ignored", true}}, "数据库未初始化"},  // the body runs
  };
  for (const auto& c : cases) {
    AnswerBox box;
    ASSERT_TRUE(call("get_ticket_detail", c.args, box));
    auto r = box.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << c.args.dump();
  }
  AnswerBox box;
  ASSERT_TRUE(call("read_file_as_base64", {{"filePath", {1, 2}}}, box));
  auto r = box.wait();
  ASSERT_FALSE(r);
  // Only the start of the message is compared; the wording for an array such as [1, 2] is left
  // open.
  EXPECT_EQ(r.error().rfind("invalid args `filePath` for command `read_file_as_base64`: invalid type: ", 0), 0u)
      << r.error();
}

// cancel_ai_stream closes a running question for the page with one done
// event, unless the question had closed itself already; nothing the question
// sends afterwards passes, and a second cancel adds nothing.
TEST_F(DispatchTest, CancelSendsOneDoneForEachRunningQuestion) {
  struct Case {
    const char* name;
    bool closed_before_cancel;
  };
  for (const Case c : {Case{"still answering", false}, Case{"closed itself already", true}}) {
    SCOPED_TRACE(c.name);
    const auto page = std::make_shared<FakeApp>();
    const CancelToken token;
    const RunningQuestion running(token, page);
    // The question must emit through running.app(), not through page: this handle is what drops
    // events after the close, while page records what got through.
    const AppHandlePtr app = running.app();
    app->emit("rag-stream-chunk", "片段");
    if (c.closed_before_cancel) app->emit("rag-stream-done", {{"sources", nlohmann::json::array()}, {"query_time_ms", 7}});
    request_stream_cancel();
    // Either way two events are expected. Still answering: chunk, then the done from the first
    // cancel. Closed already: chunk, then the question's own done with query_time_ms 7. The second
    // cancel and both late events add nothing, so the 9 never shows.
    request_stream_cancel();
    app->emit("rag-stream-chunk", "迟到");
    app->emit("rag-stream-done", {{"sources", nlohmann::json::array()}, {"query_time_ms", 9}});
    const auto events = page->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "rag-stream-chunk");
    EXPECT_EQ(events[1].first, "rag-stream-done");
    EXPECT_EQ(events[1].second["sources"], nlohmann::json::array());
    EXPECT_FALSE(events[1].second.contains("error"));
    if (c.closed_before_cancel) EXPECT_EQ(events[1].second["query_time_ms"], 7);
  }
}

TEST_F(DispatchTest, AtOnceCommandsAnswerBeforeDispatchReturnsWithoutADatabase) {
  // cancel_ai_stream cancels the questions running at that moment only.
  CancelToken running_token, finished_token;
  // Held in an optional so that reset() ends the question before the cancel is sent; its token
  // must then stay untouched.
  std::optional<RunningQuestion> finished(std::in_place, finished_token);
  finished.reset();
  AnswerBox cancel;
  {
    // Lives only inside this block, so it is registered exactly while the cancel is dispatched.
    const RunningQuestion running(running_token);
    ASSERT_TRUE(call("cancel_ai_stream", {{"anything", 1}}, cancel));
  }
  ASSERT_TRUE(cancel.answered());
  EXPECT_TRUE(cancel.wait()->is_null());
  EXPECT_TRUE(running_token.cancelled());
  EXPECT_FALSE(finished_token.cancelled());
  const CancelToken later;
  // Begun after the cancel, so a cancel must not linger as a flag that hits the next question.
  const RunningQuestion started_later(later);
  EXPECT_FALSE(later.cancelled());

  AnswerBox device;
  ASSERT_TRUE(call("get_cloud_device_info", nlohmann::json::object(), device));
  ASSERT_TRUE(device.answered());
  EXPECT_EQ((*device.wait())["platform"], "linux");

  AnswerBox caps;
  ASSERT_TRUE(call("get_build_capabilities", {{"profileId", "dev"}}, caps));
  ASSERT_TRUE(caps.answered());
  EXPECT_EQ((*caps.wait())["profileId"], "direct-free-linux") << "arguments change nothing";
}

TEST_F(DispatchTest, StatisticsEtlWithoutADatabaseStartsNothing) {
  AnswerBox box;
  ASSERT_TRUE(call("run_statistics_etl", nlohmann::json::object(), box));
  // Checked without waiting: the refusal comes from the dispatching thread itself, before a
  // refresh could start.
  ASSERT_TRUE(box.answered());
  auto r = box.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "数据库未初始化");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(DispatchTest, StatisticsEtlAnswersNullAndReportsItsEndAsAnEvent) {
  auto owned = std::make_unique<logger::Logger>();
  ASSERT_TRUE(owned->init());
  // The path is taken now because the logger is moved into the global slot on the next line.
  const auto log_file = owned->file_path();
  logger::testing::replace_logger(std::move(owned));
  auto conn = util::sqlite::Connection::open_memory();
  ASSERT_TRUE(conn);
  db::testing::replace_database_manager(db::DatabaseManager::adopt(std::move(*conn)));

  AnswerBox box;
  ASSERT_TRUE(call("run_statistics_etl", nlohmann::json::object(), box));
  ASSERT_TRUE(box.answered()) << "resolved before the refresh did anything";
  EXPECT_TRUE(box.wait()->is_null());
  // The event comes from the refresh's own thread, after the answer, so it is polled for. SetUp
  // cleared the refresh, hence the not-implemented error as the outcome.
  ASSERT_TRUE(test::eventually([&] { return app_->events().size() == 1; }));
  const auto [event, payload] = app_->events()[0];
  EXPECT_EQ(event, "statistics-etl-progress");
  const std::string err = "该功能尚未实现: run_statistics_etl";
  EXPECT_EQ(payload, (nlohmann::json{{"percent", 100}, {"stage", "error"}, {"message", err}, {"finished", true},
                                      {"error", err}}));
  // The log is read once, right after the event is seen, so the error line has to be written
  // before the event is emitted.
  EXPECT_NE(test::read_text(log_file).find("] [ERROR] [统计ETL] " + err + "\n"), std::string::npos);
  // Comparing the dumped text pins the key order; default nlohmann objects sort their keys, so the
  // comparison above says nothing about it.
  EXPECT_EQ(etl_progress_payload(EtlProgress{100, "error", "e", true, "e"}).dump(),
            R"({"percent":100,"stage":"error","message":"e","finished":true,"error":"e"})")
      << "the payload's key order";
}

TEST_F(DispatchTest, StatisticsEtlRunsTheRegisteredRefreshUnderTheLock) {
  auto conn = util::sqlite::Connection::open_memory();
  ASSERT_TRUE(conn);
  auto manager = db::DatabaseManager::adopt(std::move(*conn));
  db::testing::replace_database_manager(manager);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<int> runs{0};
  // The lambda refers to this test's locals, so the test must not return before the refresh has
  // run. entered may be set only once: a second run would throw std::future_error.
  command_registry().set_statistics_refresh(
      [&](util::sqlite::Connection& c, const AppHandlePtr&) -> std::expected<void, std::string> {
        entered.set_value();
        released.wait();
        ++runs;
        if (!c.exec("SELECT 1")) return std::unexpected(std::string("bad"));
        return {};
      });
  AnswerBox box;
  ASSERT_TRUE(call("run_statistics_etl", nlohmann::json::object(), box));
  EXPECT_TRUE(box.wait()->is_null());
  // While the refresh holds the shared connection, another user waits for it.
  std::atomic<bool> got_lock{false};
  // Waits until the refresh is inside its body, so the lock is already held when the other thread
  // asks for it. Without this the other thread could win the race.
  entered.get_future().wait();
  std::thread other([&] {
    auto g = manager->connection().lock();
    got_lock = true;
  });
  // Gives the other thread time to reach lock(); were the connection free, got_lock would most
  // likely be true by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got_lock);
  release.set_value();
  other.join();
  EXPECT_TRUE(got_lock);
  ASSERT_TRUE(test::eventually([&] { return runs == 1; }));
  EXPECT_TRUE(app_->events().empty()) << "success emits nothing of its own";

  // A poisoned lock is not taken over.
  {
    auto g = manager->connection().lock();
    // The poison outlasts the guard: the lock is released at the end of this block, yet the next
    // taker still gets an error.
    g.poison();
  }
  // Called directly on this thread, so its event can be checked without polling. It is the first
  // event of the test, and runs staying at 1 shows the refresh body was not entered.
  run_statistics_etl(app_, manager->shared_connection());
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].second["error"], "数据库锁失败: poisoned lock: another task failed inside");
  EXPECT_EQ(runs, 1);
}

// Blocks one command on a future and expects another, sent later, to finish meanwhile. Ordinary
// commands therefore must not share a single queue that runs them one after another.
TEST_F(DispatchTest, ALongTaskDoesNotDelayALaterCall) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScopedBody slow("fetch_emails", [released](const CommandCall&) -> CommandResult {
    released.wait();
    return nlohmann::json("slow done");
  });
  AnswerBox slow_box, fast_box;
  ASSERT_TRUE(call("fetch_emails", nlohmann::json::object(), slow_box));
  ASSERT_TRUE(call("get_data_directory", nlohmann::json::object(), fast_box));
  auto fast = fast_box.wait();
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(*fast, (tmp_.path() / "com.brivok.kvr-desk").string());
  // Shows the fast answer really overtook the slow one; it has to be checked before release is
  // set.
  EXPECT_FALSE(slow_box.answered());
  release.set_value();
  EXPECT_EQ(*slow_box.wait(), "slow done");
}

// An exception must not escape the thread that runs the body or leave the page without an answer:
// it becomes an error result carrying what() after a fixed prefix.
TEST_F(DispatchTest, AFailingBodyStillAnswersOnce) {
  ScopedBody throwing("load_servers", [](const CommandCall&) -> CommandResult { throw std::runtime_error("boom"); });
  AnswerBox box;
  ASSERT_TRUE(call("load_servers", nlohmann::json::object(), box));
  auto r = box.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "命令执行异常: boom");
  EXPECT_EQ(box.count(), 1);
}

TEST(CommandRegistry, RefusesNamesOutsideTheTableAndWrongKinds) {
  // A local registry, so these registrations do not touch the global one the other tests dispatch
  // through.
  CommandRegistry r;
  const CommandBody body = [](const CommandCall&) -> CommandResult { return nlohmann::json(1); };
  const AsyncCommandBody async = [](CommandCall, Responder) {};
  EXPECT_FALSE(r.add("no_such_command", body));
  // The run mode decides what a name accepts: the OwnThread command refuses a plain body, and the
  // AtOnce command on the next line refuses an async one, as its answer must be ready when
  // dispatch returns.
  EXPECT_FALSE(r.add("run_statistics_etl", body));
  EXPECT_FALSE(r.add_async("cancel_ai_stream", async));
  EXPECT_TRUE(r.add("load_tickets", body));
  EXPECT_TRUE(r.add_async("load_tickets", async));
  EXPECT_FALSE(r.find("load_tickets").body) << "a later registration replaces the earlier one";
  EXPECT_TRUE(r.find("load_tickets").async_body);
}

}  // namespace
}  // namespace kvr::lib
