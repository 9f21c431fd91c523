// kvr_desk: the window when a display exists, otherwise (or with --serve)
// the loopback server, whose URL is printed on standard output.
#include "lib/dispatch.h"
#include "lib/setup.h"
#include "shell/desktop_app.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The usual soft limit of 1,024 open files is soon reached by a flood of
// loopback connections; the hard limit is ours to take.
void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  raise_open_file_limit();
  kvr::shell::DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--serve") {
      options.run.front_end = kvr::shell::FrontEnd::Headless;
    } else if (a == "--window") {
      options.run.front_end = kvr::shell::FrontEnd::Window;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "invalid port: %s\n", argv[i]);
        return 2;
      }
      options.run.port = static_cast<int>(port);
    } else {
      std::fprintf(stderr, "usage: kvr_desk [--serve] [--window] [--port N]\n");
      return 2;
    }
  }
  options.setup = [](const kvr::lib::AppHandlePtr& app) { return kvr::lib::setup_application(app); };
  options.dispatch = [](kvr::lib::Invoke call) { return kvr::lib::dispatch_command(std::move(call)); };
  return kvr::shell::run_desktop_app(std::move(options));
}
