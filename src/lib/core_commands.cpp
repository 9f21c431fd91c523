/*
 * Adapts the core's library functions to the shape the registry expects. A typical body parses its
 * arguments, returns the first argument error, and otherwise passes the values on and returns the
 * library's answer. The save dialog differs by answering through a responder. No body keeps state
 * of its own here.
 */
#include "lib/core_commands.h"

#include "build_capabilities/build_capabilities.h"
#include "cloud_device/cloud_device.h"
#include "lib/args.h"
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
  // Already text, unlike the path in get_data_directory, so it needs no path_to_text.
  return nlohmann::json(*dir);
}

// Its table row is AtOnce, so it runs on the dispatching thread and takes effect even while every
// worker is busy with a stream.
CommandResult cancel_ai_stream(const CommandCall&) {
  request_stream_cancel();
  logger::info("[命令] 用户请求终止 AI 流式生成");
  return nlohmann::json(nullptr);
}

CommandResult read_file_as_base64_command(const CommandCall& call) {
  Args args(call.name, call.args);
  auto path = args.required<std::string>("filePath");
  if (!path) return std::unexpected(path.error());
  return read_file_as_base64(*path);
}

CommandResult open_file_with_system_command(const CommandCall& call) {
  Args args(call.name, call.args);
  auto path = args.required<std::string>("filePath");
  if (!path) return std::unexpected(path.error());
  return open_file_with_system(*path);
}

// Asynchronous because a user may leave the dialog open for long, which would otherwise hold a
// worker. Each path must use the responder exactly once: an argument error answers and returns,
// and otherwise save_file_via_dialog takes the responder over with the duty to answer.
void save_file_dialog_command(CommandCall call, Responder respond) {
  Args args(call.name, call.args);
  auto default_path = args.required<std::string>("defaultPath");
  if (!default_path) return respond(std::unexpected(default_path.error()));
  auto file_path = args.required<std::string>("filePath");
  if (!file_path) return respond(std::unexpected(file_path.error()));
  save_file_via_dialog(call.app, std::move(*default_path), std::move(*file_path), std::move(respond));
}

}  // namespace

// Runs before the area registrations, so any body added here can be replaced by them.
void register_core_commands(CommandRegistry& r) {
  r.add("get_data_directory", get_data_directory);
  r.add("get_attachments_directory", get_attachments_directory);
  r.add("open_file_with_system", open_file_with_system_command);
  r.add("read_file_as_base64", read_file_as_base64_command);
  r.add_async("save_file_dialog", save_file_dialog_command);
  r.add("cancel_ai_stream", cancel_ai_stream);
  // Runs on the dispatching thread, as does the next one, so neither body should wait on slow
  // work.
  r.add("get_cloud_device_info", [](const CommandCall&) -> CommandResult {
    return cloud_device::to_json(cloud_device::cloud_device_info());
  });
  r.add("get_build_capabilities", [](const CommandCall&) -> CommandResult {
    return build_capabilities::build_capabilities_answer(build_capabilities::embedded_build_profile());
  });
}

}  // namespace kvr::lib
