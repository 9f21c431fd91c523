#include "city_mapping/text_support.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kvr::city_mapping::detail {
namespace {

// Decodes the character at `pos`, advancing it; invalid bytes give -1.
UChar32 next_char(std::string_view text, std::size_t& pos) {
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    pos = static_cast<std::size_t>(i);
    return c;
}

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white(next_char(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        int32_t i = static_cast<int32_t>(end);
        UChar32 c;
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(begin), i, c);
        if (!is_white(c)) break;
        end = static_cast<std::size_t>(i);
    }
    return text.substr(begin, end - begin);
}

std::string to_upper(std::string_view text) {
    // Plain ASCII needs no ICU round trip (the common case for romanised names).
    bool ascii = true;
    for (unsigned char ch : text) {
        if (ch >= 0x80) { ascii = false; break; }
    }
    std::string out;
    if (ascii) {
        out.assign(text);
        for (char& ch : out) {
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        }
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) next_char(text, pos);
    return count;
}

std::vector<std::size_t> char_offsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() / 3 + 2);
    for (std::size_t pos = 0; pos < text.size();) {
        offsets.push_back(pos);
        next_char(text, pos);
    }
    offsets.push_back(text.size());
    return offsets;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t here = pos;
        if (is_white(next_char(text, pos))) {
            if (here > start) pieces.push_back(text.substr(start, here - start));
            start = pos;
        }
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

void erase_all(std::string& text, std::string_view what) {
    if (what.empty()) return;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(what, pos)) != std::string::npos; pos = hit + what.size()) {
        out.append(text, pos, hit - pos);
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

}  // namespace kvr::city_mapping::detail
