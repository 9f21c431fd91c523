#include "lib/file_commands.h"

#include "lib/data_dir.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "lib/task_runtime.h"
#include "util/codec.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kvr::lib {

namespace {

// The meeting point of one call and its dialog's callback.
struct SaveDialogSlot {
  struct Cancelled {};
  std::mutex mutex;
  std::variant<std::monostate, Cancelled, std::string> state;  // not answered / cancelled / chosen
};

struct SaveDialogWait {
  std::shared_ptr<SaveDialogSlot> slot;
  std::string bytes;
  std::chrono::steady_clock::time_point start;
  DialogWait wait;
  Responder respond;
};

CommandResult write_chosen(const std::string& chosen, const std::string& bytes) {
  const std::filesystem::path path(chosen);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("创建目录失败: " + os_error_text(ec));
  }
  if (auto ec = write_whole_file(chosen, bytes)) return std::unexpected("保存文件失败: " + os_error_text(ec));
  struct stat st {};
  if (::access(chosen.c_str(), F_OK) != 0) return std::unexpected(std::string("文件保存后未找到"));
  if (::stat(chosen.c_str(), &st) != 0) return std::unexpected("读取文件元数据失败: " + os_error_text(errno));
  if (st.st_size == 0) return std::unexpected(std::string("保存的文件大小为0"));
  return nlohmann::json(util::utf8::to_valid(chosen));
}

// One look at the slot; schedules the next look while there is no answer.
void look_at_slot(std::shared_ptr<SaveDialogWait> w) {
  std::variant<std::monostate, SaveDialogSlot::Cancelled, std::string> answer;
  {
    // The callback holds the lock only for a store: never wait for it here.
    std::unique_lock<std::mutex> lock(w->slot->mutex, std::try_to_lock);
    if (lock.owns_lock()) answer = w->slot->state;
  }
  if (std::holds_alternative<SaveDialogSlot::Cancelled>(answer)) {
    w->respond(nlohmann::json(nullptr));
    return;
  }
  if (auto* chosen = std::get_if<std::string>(&answer)) {
    w->respond(write_chosen(*chosen, w->bytes));
    return;
  }
  if (std::chrono::steady_clock::now() - w->start > w->wait.limit) {
    w->respond(std::unexpected(std::string("保存对话框超时")));
    return;
  }
  const auto poll = w->wait.poll;
  TaskRuntime::shared().run_after(poll, [w = std::move(w)]() mutable { look_at_slot(std::move(w)); });
}

}  // namespace

void save_file_via_dialog(AppHandlePtr app, std::string default_name, std::string file_path, Responder respond,
                          DialogWait wait) {
  auto bytes = read_whole_file(file_path);
  if (!bytes) {
    respond(std::unexpected("读取源文件失败: " + os_error_text(bytes.error())));
    return;
  }
  auto slot = std::make_shared<SaveDialogSlot>();
  FileDialogRequest request;
  request.default_name = std::move(default_name);
  // A request that cannot be handed over ends with the timeout, like a dialog
  // that never answers.
  (void)app->save_file_dialog(std::move(request), [slot](std::optional<std::string> chosen) {
    std::lock_guard<std::mutex> g(slot->mutex);
    if (chosen)
      slot->state = std::move(*chosen);
    else
      slot->state = SaveDialogSlot::Cancelled{};
  });
  auto w = std::make_shared<SaveDialogWait>(
      SaveDialogWait{std::move(slot), std::move(*bytes), std::chrono::steady_clock::now(), wait, std::move(respond)});
  look_at_slot(std::move(w));
}

CommandResult read_file_as_base64(const std::string& file_path) {
  auto bytes = read_whole_file(file_path);
  if (!bytes) {
    // A file that lay in a folder moved aside as unsafe is not looked for
    // there, and one on a disk that is away is not there now: the answer
    // says which.
    if (bytes.error().value() == ENOENT || bytes.error().value() == ENOTDIR)
      if (std::string note = kept_folder_note(file_path); !note.empty())
        return std::unexpected("读取文件失败: " + os_error_text(bytes.error()) + "；" + note);
    return std::unexpected("读取文件失败: " + os_error_text(bytes.error()));
  }
  return nlohmann::json(util::base64_encode(*bytes));
}

CommandResult open_file_with_system(const std::string& file_path) {
  // A ticket's file on a disk that is away: the answer says so, rather than
  // what the system's handler makes of a path that leads nowhere.
  if (struct stat st {}; ::stat(file_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    const int missing = errno;
    if (std::string note = kept_folder_note(file_path); !note.empty())
      return std::unexpected("打开文件失败: " + os_error_text(missing) + "；" + note);
  }
  const std::string uri = file_uri_for_path(file_path);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error && error->message ? util::utf8::to_valid(error->message) : std::string("未知错误");
    if (error) g_error_free(error);
    return std::unexpected("打开文件失败: " + message);
  }
  return nlohmann::json(nullptr);
}

std::string file_uri_for_path(const std::string& file_path) {
  // GIO makes the path absolute and escapes it into the URI, so every byte of
  // the name stays part of the one path it names.
  GFile* file = g_file_new_for_path(file_path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

}  // namespace kvr::lib
