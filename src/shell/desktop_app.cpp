/*
 * Starts the program and runs it to its end. run_desktop_app first sets the signal mask, which
 * threads created later inherit, then puts the key, plugins, setup hook and invoke handler into
 * one ShellBuilder. The context is built on a helper thread that answers through a job record on
 * the caller's stack, and is then moved into the builder. A failed key or context ends with code
 * 101 and a failed shell build with 1; otherwise the event loop's result is the exit code.
 */
#include "shell/desktop_app.h"

#include "shell/invoke_key.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

namespace kvr::shell {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Lives on the starter's stack; the join in build_context_on_thread keeps it valid for as long as
// the thread uses it. An empty `result` means failure, even if `failure` is empty too.
struct ContextJob {
  const std::function<std::expected<AppContext, std::string>(const PageAssetTable*)>* build;
  const PageAssetTable* assets;
  std::optional<AppContext> result;
  std::string failure;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-context");
  // An exception that left a thread's start function would end the process through std::terminate,
  // so both handlers turn it into text for the caller.
  try {
    auto r = (*job->build)(job->assets);
    if (r) job->result = std::move(*r);
    else job->failure = r.error();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_thread(
    const std::function<std::expected<AppContext, std::string>(const PageAssetTable*)>& build,
    const PageAssetTable* assets) {
  ContextJob job{&build, assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t t;
  const int rc = pthread_create(&t, &attr, &context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error number instead of setting errno, so strerror takes rc.
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
    std::_Exit(101);
  }
  pthread_join(t, nullptr);
  if (!job.result) {
    std::cerr << "the generated context panicked during its creation: " << job.failure << std::endl;
    std::_Exit(101);
  }
  return std::move(*job.result);
}

void register_default_plugins(ShellBuilder& builder) {
  builder.plugin(make_opener_plugin())
      .plugin(make_fs_plugin())
      .plugin(make_dialog_plugin())
      .plugin(make_store_plugin())
      .plugin(make_http_plugin());
}

int run_desktop_app(DesktopOptions options) {
  // Before any thread exists: the headless loop takes SIGINT/SIGTERM with
  // sigtimedwait, and a write to a closed socket must not end the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // 1. The invoke key and the builder.
  auto key = make_invoke_key();
  if (!key) {
    std::cerr << "failed to make the invoke key: " << key.error() << std::endl;
    return 101;
  }
  ShellBuilder builder(std::move(*key));
  // 2. The plugins, in this order.
  register_default_plugins(builder);
  // 3. and 4. The setup step and the invoke handler.
  builder.setup(std::move(options.setup));
  builder.invoke_handler(std::move(options.dispatch));
  // 5. The generated context, on its own thread.
  auto build = options.build_context ? options.build_context
                                     : [](const PageAssetTable* a) { return build_app_context(a); };
  AppContext context = build_context_on_thread(build, &EMBEDDED_ASSETS);
  // 6. The application.
  auto shell = builder.build(std::move(context), options.run);
  if (!shell) {
    std::cerr << "error while running application: " << shell.error() << std::endl;
    return 1;
  }
  // 7. The event loop.
  return (*shell)->run(options.run.front_end);
}

}  // namespace kvr::shell
