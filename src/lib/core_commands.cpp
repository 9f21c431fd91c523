#include "lib/core_commands.h"

#include "lib/data_dir.h"
#include "lib/file_commands.h"
#include "lib/path_text.h"
#include "lib/stream_cancel.h"
#include "logger/logger.h"

namespace kvr::lib {

namespace {

CommandResult get_data_directory(const CommandCall&) {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return nlohmann::json(path_to_text(*dir));
}

CommandResult get_attachments_directory(const CommandCall&) {
  auto dir = resolve_attachments_directory();
  if (!dir) return std::unexpected(dir.error());
  return nlohmann::json(*dir);
}

CommandResult cancel_ai_stream(const CommandCall&) {
  request_stream_cancel();
  logger::info("[命令] 用户请求终止 AI 流式生成");
  return nlohmann::json(nullptr);
}

}  // namespace

void register_core_commands(CommandRegistry& r) {
  r.add("get_data_directory", get_data_directory);
  r.add("get_attachments_directory", get_attachments_directory);
  r.add("cancel_ai_stream", cancel_ai_stream);
}

}  // namespace kvr::lib
