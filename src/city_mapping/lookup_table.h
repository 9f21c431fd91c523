#pragma once
// Read-only lookup tables of the city mapping: a hash index for exact lookups
// plus one fixed walk order, so every walk (and every "first match" built on a
// walk) gives the same answer in every run.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/text.h"

namespace kvr::city_mapping {

// How a table is walked: as entered, or longest key first (keys of equal
// length in the order entered).
enum class WalkOrder { inserted, longest_first };

template <class V>
class LookupTable {
public:
    using Entry = std::pair<std::string_view, V>;

    // Enters the pairs one after another; a repeated key keeps its first
    // position and takes the later value. Keys must outlive the table
    // (the built-in tables use string literals).
    explicit LookupTable(std::span<const Entry> inserts, WalkOrder order = WalkOrder::inserted) {
        entries_.reserve(inserts.size());
        index_.reserve(inserts.size());
        for (const auto& [key, value] : inserts) {
            auto [it, fresh] = index_.try_emplace(key, entries_.size());
            if (fresh) {
                entries_.emplace_back(key, value);
            } else {
                entries_[it->second].second = value;
            }
        }
        if (order == WalkOrder::longest_first) order_longest_first();
    }

    // Exact, byte-for-byte lookup; nullptr when the key is absent.
    const V* find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(std::string_view key) const { return index_.contains(key); }

    // All entries in the table's walk order, each once.
    std::span<const Entry> entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

private:
    void order_longest_first();

    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

using TextTable = LookupTable<std::string_view>;

// A process-wide table built on first use: `*T` or `T->` builds it once
// (thread-safe function-local static inside Get) and then only reads.
template <class T, const T& (*Get)()>
struct LazyTable {
    const T& operator*() const { return Get(); }
    const T* operator->() const { return &Get(); }
};

template <class V>
void LookupTable<V>::order_longest_first() {
    std::vector<std::pair<std::size_t, Entry>> keyed;
    keyed.reserve(entries_.size());
    for (const auto& entry : entries_) keyed.emplace_back(util::text::char_count(entry.first), entry);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        entries_[i] = keyed[i].second;
        index_[entries_[i].first] = i;
    }
}

}  // namespace kvr::city_mapping
