#pragma once
// A compiled PCRE2 pattern (UTF + UCP, JIT), private to the city mapping.
// Patterns are written as the hotel-name rules give them; "\u{XXXX}" is
// accepted and read as the code point U+XXXX. A Pattern is immutable after
// construction and may be matched from several threads at once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::city_mapping::detail {

class Pattern {
public:
    // Compiles `pattern`; a pattern that does not compile is a programming
    // error and aborts with `name` on standard error.
    Pattern(std::string_view name, std::string_view pattern);
    ~Pattern();
    Pattern(Pattern&& other) noexcept;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    Pattern& operator=(Pattern&&) = delete;

    // Byte ranges of the whole match (index 0) and of each group; an unset
    // group is (npos, npos).
    struct Match {
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        std::size_t begin() const { return spans[0].first; }
        std::size_t end() const { return spans[0].second; }
        std::string_view group(std::string_view subject, std::size_t i) const;
    };

    // First match starting at or after byte `from`; none when there is none
    // or the matcher gives up (limits, invalid UTF-8 is simply unmatched).
    std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
    bool search(std::string_view subject) const { return find(subject).has_value(); }

private:
    void* code_ = nullptr;   // pcre2_code_8
    void* context_ = nullptr;  // pcre2_match_context_8
};

}  // namespace kvr::city_mapping::detail
