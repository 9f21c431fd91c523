/*
 * Runs real programs through run_process and checks what comes back: captured output, exit code or
 * signal, and an error text naming a program that could not be started. A program that starts and
 * then fails still gives a result, as ls and the killed sleep show.
 */
#include "util/process.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace kvr::util;

TEST(Process, CapturesOutputExitCodeAndInput) {
  ProcessOptions opt;
  opt.standard_input = std::string(300 * 1024, 'x') + "end";  // more than a pipe buffer
  // cat writes while it reads, so input and output must be served together: sending all the input
  // before reading would leave both sides blocked on full pipes.
  auto cat = run_process({"cat"}, opt);
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_TRUE(cat->succeeded());
  EXPECT_EQ(cat->standard_output, opt.standard_input);

  auto ls = run_process({"ls", "/definitely/not/here"});
  ASSERT_TRUE(ls);
  EXPECT_NE(ls->exit_code, 0);
  EXPECT_FALSE(ls->standard_error.empty());
  EXPECT_TRUE(ls->standard_output.empty());

  // Arguments reach the program unchanged: no shell interprets them.
  auto echo = run_process({"/bin/echo", "a; rm -rf x", "$HOME", "*"});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->standard_output, "a; rm -rf x $HOME *\n");

  ProcessOptions in_tmp;
  in_tmp.working_directory = "/tmp";
  in_tmp.environment = {{"KVR_PROBE", "v1"}};
  auto env = run_process({"env"}, in_tmp);
  ASSERT_TRUE(env);
  EXPECT_NE(env->standard_output.find("KVR_PROBE=v1\n"), std::string::npos);
  auto pwd = run_process({"pwd"}, in_tmp);
  EXPECT_EQ(pwd->standard_output, "/tmp\n");

  // A program that does not read its input does not kill us with SIGPIPE.
  ProcessOptions ignored;
  ignored.standard_input = std::string(1024 * 1024, 'y');
  auto t = run_process({"true"}, ignored);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->exit_code, 0);

  auto missing = run_process({"kvr-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("kvr-no-such-program"), std::string::npos);
}

TEST(Process, KillsOnTimeout) {
  ProcessOptions opt;
  opt.timeout = std::chrono::milliseconds(200);
  auto r = run_process({"sleep", "30"}, opt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  // SIGKILL cannot be caught, so the child cannot outlast the timeout by ignoring it.
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_FALSE(r->succeeded());
}
