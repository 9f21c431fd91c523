// The file and dialog commands: save a copy of a local file where the user
// picks in the native save dialog, read a file as Base64, and open a file with
// the desktop's default application. None of them logs or touches the database.
#pragma once

#include "lib/app_handle.h"
#include "lib/invoke.h"

#include <chrono>
#include <string>

namespace kvr::lib {

// How long save_file_via_dialog waits for the dialog and how often it looks.
struct DialogWait {
  std::chrono::milliseconds limit{60000};
  std::chrono::milliseconds poll{100};
};

// save_file_dialog once its arguments are read: reads `file_path` whole
// ("读取源文件失败: "), asks for the save dialog with the suggested name
// `default_name`, looks for the answer at once and then every `wait.poll`
// without holding a worker, and gives up with "保存对话框超时" once more than
// `wait.limit` has passed. Cancel answers null; a chosen path gets the bytes
// (its folder created first) and is answered as text. Answers through
// `respond`, exactly once.
void save_file_via_dialog(AppHandlePtr app, std::string default_name, std::string file_path, Responder respond,
                          DialogWait wait = {});

// The whole file as standard padded Base64, or "读取文件失败: " + the error.
CommandResult read_file_as_base64(const std::string& file_path);

// Hands `file_path` to the desktop's default handler for its type (GIO) as
// one literal path in a file:// URI; no shell reads it, nothing waits for the
// application. Null, or "打开文件失败: " + the error.
CommandResult open_file_with_system(const std::string& file_path);

// The file:// URI that GIO builds for a path (made absolute against the
// working directory, reserved bytes escaped).
std::string file_uri_for_path(const std::string& file_path);

}  // namespace kvr::lib
