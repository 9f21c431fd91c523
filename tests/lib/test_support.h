// Helpers shared by the core's tests: a temporary folder, an environment
// override, a fake application handle and a box that catches one answer.
#pragma once

#include "lib/app_handle.h"
#include "lib/invoke.h"
#include "shell/events.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvr::test {

// A fresh folder under the system temp folder, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvr-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) an environment variable for its lifetime.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Whether group `gid` has a member other than `uid`: listed in the group's
// entry, or with it as the primary group. The folder tests take root's group
// as the user's own and nogroup (nobody's primary group) as a shared one.
inline bool group_has_member_besides(gid_t gid, uid_t uid) {
  bool other = false;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) other = other || (pw->pw_gid == gid && pw->pw_uid != uid);
  ::endpwent();
  if (const group* gr = ::getgrgid(gid)) {
    for (char** m = gr->gr_mem; *m != nullptr; ++m) {
      const passwd* pw = ::getpwnam(*m);
      other = other || pw == nullptr || pw->pw_uid != uid;
    }
  }
  return other;
}

// Bounded wait for a condition that another thread makes true.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A command's answer as the page reads it: the value (an answer written as
// text read back from it), or the error text.
using AnswerValue = std::expected<nlohmann::ordered_json, std::string>;
inline AnswerValue value_of(lib::CommandResult r) {
  if (!r) return std::unexpected(r.error());
  return std::move(*r).value();
}

// Catches the one answer of a call.
class AnswerBox {
 public:
  lib::Responder responder() {
    return [this](lib::CommandResult r) {
      std::lock_guard<std::mutex> g(mutex_);
      ++count_;
      result_ = std::move(r);
      cv_.notify_all();
    };
  }
  // Waits (bounded) for the answer; fails the test when none comes.
  lib::CommandResult wait_answer() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return result_.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return std::unexpected(std::string("<no answer>"));
    }
    return *result_;
  }
  AnswerValue wait() { return value_of(wait_answer()); }
  bool answered() const {
    std::lock_guard<std::mutex> g(mutex_);
    return result_.has_value();
  }
  int count() const {
    std::lock_guard<std::mutex> g(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<lib::CommandResult> result_;
  int count_ = 0;
};

// An application handle that records events and answers dialogs as told.
class FakeApp : public lib::AppHandle {
 public:
  using SaveHandler = std::function<bool(lib::FileDialogRequest, std::function<void(std::optional<std::string>)>)>;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard<std::mutex> g(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  bool save_file_dialog(lib::FileDialogRequest request,
                        std::function<void(std::optional<std::string>)> done) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      save_requests_.push_back(request);
    }
    return on_save ? on_save(std::move(request), std::move(done)) : false;
  }
  bool open_file_dialog(lib::FileDialogRequest request,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      open_requests_.push_back(request);
    }
    return on_open ? on_open(std::move(request), std::move(done)) : false;
  }
  bool pick_folder_dialog(lib::FileDialogRequest request,
                          std::function<void(std::optional<std::string>)> done) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      pick_requests_.push_back(request);
    }
    return on_pick ? on_pick(std::move(request), std::move(done)) : false;
  }
  bool show_window(std::string_view label) override {
    std::lock_guard<std::mutex> g(mutex_);
    shown_.emplace_back(label);
    return has_main_window && label == "main";
  }

  bool listen_once(std::string_view event, PageEventListener listener) override {
    page_events_.add_once_listener(event, std::move(listener));
    return true;
  }
  // The page emits `event`: every one-time listener of that name runs once.
  void page_emit(const std::string& event, const nlohmann::ordered_json& payload = nullptr) {
    page_events_.notify_listeners(event, payload);
  }
  std::size_t listener_count() { return page_events_.once_listener_count(); }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  std::vector<lib::FileDialogRequest> save_requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return save_requests_;
  }
  std::vector<lib::FileDialogRequest> pick_requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return pick_requests_;
  }
  std::vector<std::string> shown() const {
    std::lock_guard<std::mutex> g(mutex_);
    return shown_;
  }

  std::vector<lib::FileDialogRequest> open_requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return open_requests_;
  }

  using OpenHandler =
      std::function<bool(lib::FileDialogRequest, std::function<void(std::optional<std::vector<std::string>>)>)>;
  OpenHandler on_open;  // the multi-file open dialog
  SaveHandler on_save;
  SaveHandler on_pick;  // the folder dialog
  bool has_main_window = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<lib::FileDialogRequest> save_requests_;
  std::vector<lib::FileDialogRequest> pick_requests_;
  std::vector<lib::FileDialogRequest> open_requests_;
  std::vector<std::string> shown_;
  shell::EventHub page_events_;
};

}  // namespace kvr::test
