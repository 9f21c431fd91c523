// open_file_with_system through GIO's default handler. GLib reads the XDG
// folders once per process, so the launch runs in a fresh copy of this test
// program whose environment points GIO at a recorder application.
#include "lib/file_commands.h"
#include "lib/test_support.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare environ. The launch test walks this null-terminated
// array to build the child's environment.
extern char** environ;

namespace kvr::lib {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A name that a command interpreter would split into several commands.
const std::string kNastyName = "a b & c | d ; touch pwned ; <x> ^ % $(touch pwned2) `touch pwned3`.txt";

// An ordinary run skips this test because the variable is unset. The launch test starts this
// binary with it set, and a failed check here becomes the non-zero exit status that the parent
// reads.
TEST(OpenFileWithSystem, ChildLaunch) {
  const char* path = std::getenv("KVR_OPEN_FILE_CHILD");
  if (!path) GTEST_SKIP() << "runs only inside the launch test";
  auto r = open_file_with_system(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->value().is_null());
}

TEST(OpenFileWithSystem, HandsTheLiteralPathToTheDefaultApplication) {
  if (std::getenv("KVR_OPEN_FILE_CHILD")) GTEST_SKIP();
  TempDir tmp;
  fs::create_directories(tmp / "data" / "applications");
  fs::create_directories(tmp / "config");
  const fs::path record = tmp / "record.txt";
  const fs::path recorder = tmp / "recorder.sh";
  // The script writes to a ".part" name and renames it, so once record.txt exists its content is
  // complete. One argument P gives "1", a newline, P and a newline.
  test::write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record.string() + ".part'\nmv '" +
                                 record.string() + ".part' '" + record.string() + "'\n");
  fs::permissions(recorder, fs::perms::owner_all);
  test::write_text(tmp / "data" / "applications" / "kvr-recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=KVR Recorder\nExec=" + recorder.string() +
                       " %f\nMimeType=text/plain;\n");
  test::write_text(tmp / "config" / "mimeapps.list", "[Default Applications]\ntext/plain=kvr-recorder.desktop\n");
  const fs::path target = tmp / kNastyName;
  test::write_text(target, "hello\n");

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // Inherited values go first, so the ones appended below have no rival entry. A GTEST_ setting
    // such as sharding could otherwise keep the child from running its one test.
    if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("KVR_OPEN_FILE_CHILD=") ||
        v.starts_with("GTEST_"))
      continue;
    env_store.emplace_back(v);
  }
  env_store.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
  env_store.push_back("XDG_CONFIG_HOME=" + (tmp / "config").string());
  env_store.push_back("KVR_OPEN_FILE_CHILD=" + target.string());
  std::vector<char*> envp;
  // The pointers are taken only after the last push_back, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=OpenFileWithSystem.ChildLaunch";
  char* argv[] = {self.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With the child's working directory here, a stray "touch pwned" would create its file exactly
  // where the final loop looks.
  posix_spawn_file_actions_addchdir_np(&actions, tmp.path().c_str());
  const std::string child_log = (tmp / "child.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, child_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error joins standard output in child.log, which the exit status check prints on
  // failure.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_text(child_log);

  // The child may exit before the application it launched has finished, so the record is polled
  // for.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); })) << "the recorder never ran";
  EXPECT_EQ(test::read_text(record), "1\n" + target.string() + "\n") << "one argument, the literal path";
  for (const char* p : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(tmp / p)) << p;
}

TEST(OpenFileWithSystem, UriNamesExactlyThePath) {
  TempDir tmp;
  const fs::path target = tmp / kNastyName;
  const std::string uri = file_uri_for_path(target.string());
  // Three slashes mean an empty host followed by an absolute path.
  EXPECT_EQ(uri.rfind("file:///", 0), 0u) << uri;
  char* back = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  // Building a std::string from a null pointer is undefined, so a failed conversion must stop the
  // test here.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back), target.string());
  g_free(back);
}

}  // namespace
}  // namespace kvr::lib
