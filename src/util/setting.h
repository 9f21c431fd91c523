// A process-wide setting: a value that any thread reads as a copy and that
// tests or the start-up code replace as a whole.
#pragma once

#include <mutex>
#include <utility>

namespace kvr::util {

template <class T>
class Setting {
 public:
  Setting() = default;
  explicit Setting(T initial) : value_(std::move(initial)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace kvr::util
