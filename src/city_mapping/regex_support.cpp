/*
 * Wraps PCRE2 so that the rest of the module sees only byte offsets and string views. Construction
 * rewrites the pattern's code point escapes, compiles it and attaches the match limits. Each find
 * then runs the compiled code with match data of its own and copies the offsets out. The compiled
 * code and the match context belong to the Pattern, which frees them at destruction.
 */
#include "city_mapping/regex_support.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace kvr::city_mapping::detail {
namespace {

// "\u{XXXX}" and "\uXXXX" become PCRE2's "\x{XXXX}".
std::string translate_escapes(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == '\\') {
                out += "\\\\";
                ++i;
                continue;
            }
            if (pattern[i + 1] == 'u') {
                if (i + 2 < pattern.size() && pattern[i + 2] == '{') {
                    out += "\\x";
                    i += 1;  // keep the brace and the digits
                    continue;
                }
                if (i + 5 < pattern.size()) {
                    out += "\\x{";
                    out.append(pattern.substr(i + 2, 4));
                    out += '}';
                    i += 5;
                    continue;
                }
            }
        }
        out += pattern[i];
    }
    return out;
}

// Bounds the backtracking of one match. Exceeding it gives a negative return code, which find
// reports just like no match.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

}  // namespace

Pattern::Pattern(std::string_view name, std::string_view pattern) {
    const std::string text = translate_escapes(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                                     nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        std::fprintf(stderr, "regex %.*s does not compile at %zu: %s\n", static_cast<int>(name.size()),
                     name.data(), static_cast<std::size_t>(offset), reinterpret_cast<char*>(message));
        std::abort();
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is absent
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    code_ = code;
    context_ = context;
}

Pattern::~Pattern() {
    pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
    pcre2_code_free(static_cast<pcre2_code*>(code_));
}

// Leaves null handles in the source, so its destructor frees nothing and the handles have one
// owner.
Pattern::Pattern(Pattern&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

// The subject must be the text given to find, as spans hold only offsets. An unset group and one
// that matched empty text both give an empty view; spans tells them apart.
std::string_view Pattern::Match::group(std::string_view subject, std::size_t i) const {
    if (i >= spans.size() || spans[i].first == std::string_view::npos) return {};
    return subject.substr(spans[i].first, spans[i].second - spans[i].first);
}

std::optional<Pattern::Match> Pattern::find(std::string_view subject, std::size_t from) const {
    auto* code = static_cast<pcre2_code*>(code_);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    if (data == nullptr) return std::nullopt;
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                               data, static_cast<pcre2_match_context*>(context_));
    std::optional<Match> result;
    if (rc > 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        const uint32_t pairs = pcre2_get_ovector_count(data);
        Match m;
        m.spans.reserve(pairs);
        for (uint32_t i = 0; i < pairs; ++i) {
            const PCRE2_SIZE b = ovector[2 * i];
            const PCRE2_SIZE e = ovector[2 * i + 1];
            // rc is one more than the highest group set. For (a)|(b)|(c) on "b", rc is 3 of 4
            // pairs: group 1 is PCRE2_UNSET, group 3 lies past rc.
            if (b == PCRE2_UNSET || i >= static_cast<uint32_t>(rc)) {
                m.spans.emplace_back(std::string_view::npos, std::string_view::npos);
            } else {
                m.spans.emplace_back(b, e);
            }
        }
        result = std::move(m);
    }
    pcre2_match_data_free(data);
    return result;
}

}  // namespace kvr::city_mapping::detail
