#include "lib/setup.h"

namespace kvr::lib {

// Placeholder until the setup step lands.
std::expected<void, std::string> setup_application(const AppHandlePtr& app) {
  app->show_window("main");
  return {};
}

}  // namespace kvr::lib
