#include "city_mapping/text_support.h"

#include "util/text.h"
#include "util/utf8.h"

namespace kvr::city_mapping::detail {

std::vector<std::size_t> char_offsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() / 3 + 2);
    for (std::size_t pos = 0; pos < text.size();) {
        offsets.push_back(pos);
        util::utf8::decode(text, pos);
    }
    offsets.push_back(text.size());
    return offsets;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t here = pos;
        const auto cp = util::utf8::decode(text, pos);
        if (cp && util::text::is_white_space(*cp)) {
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

bool opens_with_road_word(std::string_view rest) {
    // Districts whose names open with a road word: 台州路桥, 唐山路南,
    // 哈尔滨道里.
    for (std::string_view place : {"路桥", "路南", "路北", "道里", "道外"})
        if (rest.starts_with(place)) return false;
    for (std::string_view direction : {"东", "西", "南", "北", "中"}) {
        if (rest.starts_with(direction)) {
            rest.remove_prefix(direction.size());
            break;
        }
    }
    for (std::string_view road : {"路", "街", "道", "大道", "巷"})
        if (rest.starts_with(road)) return true;
    return false;
}

}  // namespace kvr::city_mapping::detail
