#include "city_mapping/hotel_name.h"

#include <algorithm>
#include <array>
#include <string>

#include "city_mapping/activity_city.h"
#include "city_mapping/english_names.h"
#include "city_mapping/text_support.h"
#include "util/regex.h"
#include "util/text.h"

namespace kvr::city_mapping {
namespace {

using util::Regex;

// Cities that may stand before a hotel name; tried in this order. No name is
// the beginning of another, so a text begins with at most one of them.
constexpr std::array<std::string_view, 39> kNormalizerCities = {
    "北京", "上海", "广州", "深圳", "杭州", "南京", "苏州", "成都", "重庆", "武汉",
    "西安", "天津", "青岛", "大连", "厦门", "宁波", "无锡", "佛山", "东莞", "长沙",
    "郑州", "济南", "沈阳", "哈尔滨", "石家庄", "太原", "合肥", "南昌", "昆明", "贵阳",
    "南宁", "兰州", "海口", "乌鲁木齐", "拉萨", "银川", "西宁", "呼和浩特", "徐州"};

// International brands, in the order that decides ties. No brand ends with
// another, so a name ends with at most one "brand + 酒店".
constexpr std::array<std::string_view, 15> kNormalizerBrands = {
    "喜来登", "希尔顿", "万豪", "洲际", "皇冠假日", "香格里拉", "凯悦", "威斯汀",
    "艾美", "瑞吉", "丽思卡尔顿", "四季", "君悦", "柏悦", "康莱德"};

constexpr std::string_view kCjk = "[\\u{4e00}-\\u{9fa5}]";
constexpr std::string_view kHotel = "酒店";
constexpr std::array<std::string_view, 2> kLabels = {"酒店名称:", "Hotel:"};
constexpr std::array<std::string_view, 4> kExcludedHotelWords = {"管理", "有限", "股份", "责任"};
constexpr std::array<std::string_view, 7> kCompanySuffixes = {
    "管理有限公司", "有限责任公司", "股份有限公司", "股份公司", "有限公司", "集团公司", "公司"};
constexpr std::string_view kBranch = "分公司";
constexpr std::string_view kSubsidiary = "子公司";

std::string join(std::string_view separator, std::span<const std::string_view> parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

// All patterns, compiled once. The per-city and per-brand patterns are the
// same for every call, so building them here gives what building them per
// call would.
struct Patterns {
    Regex company{"company", concat({kCjk, "+公司(?:有限责任|股份|有限|管理|置业|投资|集团)?"})};
    Regex city_and_hotel{"city_and_hotel", concat({"(", kCjk, "+?(?:市|县|区|盟))(", kCjk, "+)酒店"})};
    Regex brand_run{"brand_run", concat({"(?:", join("|", kNormalizerBrands), ")", kCjk, "*"})};
    Regex brand_prefix{"brand_prefix", concat({"(", kCjk, "{2,4})(?:", join("|", kNormalizerBrands), ")"})};
    // City + brand doubled names (…酒店 + brand + 酒店) for every pair at once;
    // with the uniqueness noted at the two lists, the captured city and brand
    // are the ones a walk over the pairs would find.
    Regex doubled{"doubled_name", concat({"^(", join("|", kNormalizerCities), ")(?:", kCjk, "+酒店|酒店)(",
                                            join("|", kNormalizerBrands), ")酒店$"})};
    std::vector<Regex> city_company;  // per city of kNormalizerCities
    std::vector<Regex> brand_hotel;   // per brand of kNormalizerBrands

    Patterns() {
        city_company.reserve(kNormalizerCities.size());
        for (std::string_view city : kNormalizerCities) {
            city_company.emplace_back("city_company", concat({city, kCjk, "+公司"}));
        }
        brand_hotel.reserve(kNormalizerBrands.size());
        for (std::string_view brand : kNormalizerBrands) {
            brand_hotel.emplace_back("brand_hotel", concat({brand, "酒店(?:分公司|分)?"}));
        }
    }
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool empty_or_generic(std::string_view name) {
    const std::string_view t = util::text::trim(name);
    return t.empty() || t == kHotel;
}

void remove_labels(std::string& text) {
    for (std::string_view label : kLabels) detail::erase_all(text, label);
}

// Keeps every non-ASCII byte and the ASCII blanks TAB, LF, VT, FF, CR, space.
std::string drop_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80 || (b >= 0x09 && b <= 0x0D) || b == 0x20) out += ch;
    }
    return out;
}

std::string remove_all_matches(const Regex& pattern, std::string_view text) {
    return pattern.replace_all(text, std::string_view());
}

void drop_suffix(std::string& text, std::string_view suffix) {
    if (std::string_view(text).ends_with(suffix)) text.resize(text.size() - suffix.size());
}

// The Chinese part of the input, labels removed.
std::string chinese_part(std::string_view input) {
    std::string text(input);
    remove_labels(text);
    std::string name(util::text::trim(drop_ascii(text)));
    if (!name.empty()) return name;
    std::string fallback(util::text::trim(input));
    remove_labels(fallback);
    return std::string(util::text::trim(fallback));
}

const std::vector<std::string_view>& names_longest_first() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::pair<std::size_t, std::string_view>> keyed;
        for (std::string_view name : *HOTEL_CITY_NAME_LIST) keyed.emplace_back(util::text::char_count(name), name);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string_view> out;
        out.reserve(keyed.size());
        for (const auto& k : keyed) out.push_back(k.second);
        return out;
    }();
    return names;
}

}  // namespace

namespace detail {

const std::vector<std::string_view>& hotel_city_name_list() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& entry : CHINESE_CITY_TO_ENGLISH->entries()) out.push_back(entry.first);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }();
    return names;
}

const std::vector<CityAlias>& hotel_city_alias_list() {
    static const std::vector<CityAlias> aliases = [] {
        const auto entries = ENGLISH_CITY_TO_CHINESE->entries();
        return std::vector<CityAlias>(entries.begin(), entries.end());
    }();
    return aliases;
}

}  // namespace detail

std::string normalize_hotel_name(std::string_view input) {
    const Patterns& re = patterns();

    // Chinese part.
    std::string name = chinese_part(input);
    const std::string base = name;

    // Company names go.
    name = remove_all_matches(re.company, name);

    // A place and hotel name in the original text ("上海市某某酒店").
    if (empty_or_generic(name)) {
        if (auto m = re.city_and_hotel.find(base)) {
            const std::string_view place = m->str(1);
            const std::string_view hotel = m->str(2);
            if (!hotel.empty() && std::ranges::find(kExcludedHotelWords, hotel) == kExcludedHotelWords.end()) {
                name = concat({place, hotel, kHotel});
            }
        }
    }

    // The input less its company suffixes.
    if (empty_or_generic(name)) {
        std::string stripped(input);
        for (std::string_view suffix : kCompanySuffixes) detail::erase_all(stripped, suffix);
        const std::string_view t = util::text::trim(stripped);
        if (!t.empty() && t != kHotel) name = std::string(t);
    }

    // City prefix from a city company in the input.
    for (std::size_t i = 0; i < kNormalizerCities.size(); ++i) {
        const std::string_view city = kNormalizerCities[i];
        if (contains(input, city) && !contains(name, city) && re.city_company[i].is_match(input)) {
            name = concat({city, name});
            break;
        }
    }

    // Brand completion.
    const bool has_brand =
        std::ranges::any_of(kNormalizerBrands, [&](std::string_view brand) { return contains(name, brand); });
    if (!has_brand) {
        if (auto m = re.brand_run.find(input)) {
            std::string run(m->str(0));
            if (std::string_view(run).ends_with(kBranch) || std::string_view(run).ends_with(kSubsidiary)) {
                run.resize(run.size() - kBranch.size());
            }
            name += run;
        }
    }

    // Branch suffixes.
    drop_suffix(name, kBranch);
    drop_suffix(name, kSubsidiary);

    // Single blanks.
    {
        const auto pieces = detail::split_white_space(name);
        name = join(" ", pieces);
    }

    // A bare brand takes the words before the brand in the input.
    {
        const std::string trimmed(util::text::trim(name));
        const bool bare_brand = std::ranges::any_of(
            kNormalizerBrands, [&](std::string_view brand) { return trimmed == concat({brand, kHotel}); });
        if (bare_brand) {
            if (auto m = re.brand_prefix.find(input)) name = concat({m->str(1), trimmed});
        }
    }

    // Fallback.
    if (util::text::trim(name).empty()) name = std::string(kHotel);

    // City + the brand whose hotel is named furthest right.
    for (std::string_view city : kNormalizerCities) {
        if (!input.starts_with(city)) continue;
        std::optional<std::size_t> chosen;
        std::size_t chosen_at = 0;
        for (std::size_t b = 0; b < kNormalizerBrands.size(); ++b) {
            std::size_t from = 0;
            while (auto m = re.brand_hotel[b].find(input, from)) {
                if (!chosen || m->start() > chosen_at) {
                    chosen = b;
                    chosen_at = m->start();
                }
                from = m->end();
            }
        }
        if (chosen) name = concat({city, kNormalizerBrands[*chosen], kHotel});
        break;  // a text begins with at most one of the cities
    }

    // A cut-off "酒店分".
    std::string result(util::text::trim(name));
    if (std::string_view(result).ends_with("酒店分")) result.resize(result.size() - std::string_view("分").size());

    // Doubled names such as 北京某某酒店希尔顿酒店.
    if (auto m = re.doubled.find(result)) {
        return concat({m->str(1), m->str(2), kHotel});
    }
    return result;
}

std::string extract_city_from_hotel_name(std::string_view text) {
    const std::string_view t = util::text::trim(text);
    if (t.empty()) return {};
    // A street named after a city (北京路大酒店 of 广州) does not place the hotel.
    for (std::string_view city : names_longest_first()) {
        if (detail::writes_city_outside_streets(t, city)) return std::string(city);
    }
    // A place named after a city that lies in another (长沙湾维港酒店 of 香港).
    if (auto city = detail::city_of_place_named_after_a_city(t)) return std::string(*city);
    const std::string upper = util::text::to_upper(t);
    for (const auto& [alias, city] : *HOTEL_CITY_ALIAS_LIST) {
        if (!alias.empty() && contains(upper, alias)) return std::string(city);
    }
    return {};
}

std::optional<std::string> stay_field_city(std::string_view city_field, std::string_view hotel_name) {
    auto city = stay_activity_city(city_field);
    if (!city) return city;
    if (auto place = detail::city_of_place_named_after_a_city(util::text::trim(hotel_name), *city))
        return std::string(*place);
    return city;
}

bool is_generic_hotel_name(std::optional<std::string_view> name) {
    if (!name) return true;
    const std::string_view t = util::text::trim(*name);
    if (t.empty() || t == kHotel) return true;
    if (util::text::char_count(t) < 2) return true;
    if (contains(t, "公司")) return true;
    return is_city_only_hotel_name(t);
}

bool is_city_only_hotel_name(std::string_view name) {
    const std::string_view t = util::text::trim(name);
    if (t.empty() || t == kHotel) return true;
    if (!t.ends_with(kHotel)) return false;
    const std::string_view prefix = util::text::trim(t.substr(0, t.size() - kHotel.size()));
    if (prefix.empty() || util::text::char_count(prefix) > 6) return false;
    return prefix == extract_city_from_hotel_name(t);
}

}  // namespace kvr::city_mapping
