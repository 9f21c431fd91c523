// A table from byte keys to a small value each (flags, a count), for the
// statistics' distinct counts and groupings over tens of thousands of fact
// rows. The keys are copied into one arena and found by open addressing, so a
// new key costs no allocation of its own (a node map spends most of such a
// read allocating nodes and missing the cache). Keys and their count are
// kept in 32-bit positions: under 4 GiB of keys in all. Not thread-safe; one
// table per read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

template <class Value>
class KeyTable {
 public:
  // `expected` keys fit without growing; more are fine.
  explicit KeyTable(std::size_t expected = 1024) {
    std::size_t cap = 64;
    while (cap * 5 < expected * 8) cap *= 2;
    slots_.assign(cap, 0);
    entries_.reserve(expected);
    arena_.reserve(expected * 40);
  }

  // The value of `key`, value-initialised for a key seen for the first time
  // (which is then kept). The reference is valid until the next call.
  Value& at(std::string_view key) {
    // At most 5/8 full; the slots hold (hash tag, entry number + 1), small
    // enough to stay in cache for the usual tens of thousands of keys.
    if ((entries_.size() + 1) * 8 > slots_.size() * 5) grow();
    const std::uint64_t h = std::hash<std::string_view>{}(key);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = (std::uint64_t{tag} << 32) | (entries_.size() + 1);
        entries_.push_back(
            Entry{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()), Value{}});
        arena_.append(key);
        return entries_.back().value;
      }
      if (static_cast<std::uint32_t>(slot >> 32) != tag) continue;
      Entry& e = entries_[(slot & 0xffffffffu) - 1];
      if (e.length == key.size() && std::string_view(arena_).substr(e.offset, e.length) == key) return e.value;
    }
  }

  std::size_t size() const { return entries_.size(); }

  // Calls f(key, value) for every key, in the order the keys came.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) f(std::string_view(arena_).substr(e.offset, e.length), e.value);
  }

 private:
  // Small, so that the tens of thousands of entries stay close in cache; the
  // hash is worked out again from the key when the slots grow.
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    Value value;
  };

  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t n = 0; n < entries_.size(); ++n) {
      const Entry& e = entries_[n];
      const std::uint64_t h = std::hash<std::string_view>{}(std::string_view(arena_).substr(e.offset, e.length));
      std::size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = ((h >> 32) << 32) | (n + 1);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::vector<Entry> entries_;
  std::string arena_;
};

using KeyFlags = KeyTable<std::uint8_t>;

}  // namespace kvr::ai::plan
