// The program's start routine: key, plugins, setup step, invoke handler,
// generated context (on its own 8 MiB thread), shell, event loop.
#pragma once

#include "shell/context.h"
#include "shell/shell.h"

#include <expected>
#include <functional>
#include <string>

namespace kvr::shell {

struct DesktopOptions {
  RunOptions run;
  SetupHook setup;            // the setup step
  InvokeHandler dispatch;     // the backend's invoke handler
  // Builds the context; replaced only by tests of the failure path.
  std::function<std::expected<AppContext, std::string>(const PageAssetTable*)> build_context;
};

// Runs `build` on a new thread with an 8 MiB stack and waits for it. A build
// that fails (or throws) writes one line on stderr and ends the process with
// exit code 101; a thread that cannot be created ends it with code 101 too,
// after "unable to create thread with 8MiB stack: ...".
AppContext build_context_on_thread(
    const std::function<std::expected<AppContext, std::string>(const PageAssetTable*)>& build,
    const PageAssetTable* assets);

// Registers the five plugins in their order: opener, fs, dialog, store, http.
void register_default_plugins(ShellBuilder& builder);

// The start routine; answers the process exit code when the loop ends.
int run_desktop_app(DesktopOptions options);

}  // namespace kvr::shell
