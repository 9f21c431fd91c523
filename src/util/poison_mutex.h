// A mutex that remembers when a holder failed while holding it (an exception
// left the guarded scope, or the holder called poison()). Later holders see the
// mark and either recover (clear_poison) or fail, as their caller decides.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kvr::util {

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), was_poisoned_(o.was_poisoned_),
          exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // True when an earlier holder failed; the value may be inconsistent.
    bool was_poisoned() const { return was_poisoned_; }
    // Marks the mutex as poisoned: the holder could not finish its work.
    void poison() { owner_->poisoned_ = true; }
    // Takes the value over again after a poisoned lock (the caller logs a warning).
    void clear_poison() { owner_->poisoned_ = false; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner), lock_(owner->mutex_), was_poisoned_(owner->poisoned_),
          exceptions_(std::uncaught_exceptions()) {}
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> held)
        : owner_(owner), lock_(std::move(held)), was_poisoned_(owner->poisoned_),
          exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    bool was_poisoned_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is held. Check was_poisoned() on the guard.
  Guard lock() { return Guard(this); }
  // The lock if it is free now, without waiting; nothing otherwise.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return Guard(this, std::move(held));
  }
  bool is_poisoned() const {
    std::lock_guard<std::mutex> g(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace kvr::util
