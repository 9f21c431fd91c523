#include "city_mapping/activity_city.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "city_mapping/airports.h"
#include "city_mapping/coordinates.h"
#include "city_mapping/county_cities.h"
#include "city_mapping/districts.h"
#include "city_mapping/english_names.h"
#include "city_mapping/hotel_name.h"
#include "city_mapping/province.h"
#include "city_mapping/stations.h"
#include "city_mapping/text_support.h"
#include "util/text.h"

namespace kvr::city_mapping {
namespace {

// A known city by its exact name, or the municipality of a district.
std::optional<std::string> exact_city(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (is_municipality(name) || CITY_COORDINATES->contains(name) || is_bare_county_city(name))
        return std::string(name);
    if (auto municipality = municipality_of_district(name)) return std::string(*municipality);
    if (const auto* province = CITY_TO_PROVINCE->find(name)) {
        if (!is_municipality(*province)) return std::string(name);
        // 上海's districts by their short names, less those another city's
        // district shares (普陀, 宝山).
        if (!is_shared_district_name(std::string(name) + "区")) return std::string(*province);
    }
    return std::nullopt;
}

using detail::is_place_named_after_a_city;

// The county-level city `text` opens with: one that counts alone, not as a
// district (栖霞区), a street (昆山路) or a place of many cities, or one of
// those that count only with 市 followed by it (东方市, 江山市).
std::optional<std::string_view> county_city_at_start(std::string_view text) {
    // The county-level cities by their first character, longest first.
    static const auto by_first = [] {
        std::unordered_map<std::string_view, std::vector<std::string_view>> out;
        for (const auto& [name, province] : COUNTY_LEVEL_CITIES->entries()) out[detail::first_char(name)].push_back(name);
        for (auto& [first, names] : out)
            std::stable_sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
                return util::text::char_count(a) > util::text::char_count(b);
            });
        return out;
    }();
    const auto it = by_first.find(detail::first_char(text));
    if (it == by_first.end() || is_place_named_after_a_city(text)) return std::nullopt;
    for (std::string_view name : it->second) {
        if (!text.starts_with(name)) continue;
        const std::string_view rest = text.substr(name.size());
        if (county_city_needs_shi(name) ? !rest.starts_with("市")
                                        : rest.starts_with("区") || detail::opens_with_street_named_after(name, rest))
            continue;
        return name;
    }
    return std::nullopt;
}

// Whether `tail`, the text after a county-level city written after its
// prefecture, makes the two the prefecture's airport (泉州晋江国际机场).
bool county_city_names_airport(std::string_view tail) {
    return tail.starts_with("机场") || tail.starts_with("国际机场");
}

// The county-level city written after `city` in `rest` (苏州市昆山市,
// 苏州昆山, 金华义乌), which wins over it when `city` is of its province
// (its prefecture or the province's capital); not when it names the
// prefecture's airport (泉州晋江国际机场 is 泉州's).
std::optional<std::string_view> county_city_after(std::string_view city, std::string_view rest) {
    if (rest.starts_with("市")) rest.remove_prefix(std::string_view("市").size());
    const auto county = county_city_at_start(rest);
    if (!county) return std::nullopt;
    const std::string_view tail = rest.substr(county->size());
    if (county_city_names_airport(tail)) return std::nullopt;
    // 泉州晋江 as a flight writes the airport: the airport's name, not the
    // county-level city written with its 市 (泉州晋江市).
    if (const auto* served = AIRPORT_NAME_TO_CITY->find(*county); served && *served == city && !tail.starts_with("市"))
        return std::nullopt;
    if (get_province_by_city(city) != get_province_by_city(*county)) return std::nullopt;
    return county;
}

// After a terminal's name: nothing, or the words of a station or an airport.
bool is_terminal_tail(std::string_view tail) {
    if (tail.empty()) return true;
    for (std::string_view word : {"站", "火车站", "高铁站", "机场", "国际机场", "航站楼"})
        if (tail.starts_with(word)) return true;
    return false;
}

// The names of the stations and airports of the station and airport tables
// written after their city's (上海虹桥, 北京西, 北京首都, 重庆江北), the
// stations named after their city alone (厦门站) and those of another name
// written alone (虹桥火车站), with that city, by their first character.
struct Terminal {
    std::string name;
    std::string_view city;
    std::string_view lead;  // a table's text that `name` opens with
};
const std::unordered_map<std::string_view, std::vector<Terminal>>& terminals_by_first_char() {
    static const auto by_first = [] {
        std::vector<Terminal> all;
        auto add_station = [&](std::string_view name, std::string_view city) {
            for (std::string_view word : {"站", "火车站", "高铁站"})
                all.push_back({std::string(name) + std::string(word), city, name});
        };
        for (const auto& [station, city] : STATION_TO_CITY->entries()) {
            if (!detail::is_known_city(city)) continue;
            if (station == city) {
                // The station named after its city alone (厦门站, 杭州站).
                add_station(city, city);
            } else if (station.starts_with(city)) {
                all.push_back({std::string(station), city, city});
            } else {
                all.push_back({std::string(city) + std::string(station), city, city});
                // Written without its city (虹桥火车站), unless that name is a
                // city's own: a county-level city's station is that city's
                // (义乌站, 凯里站).
                if (!detail::is_known_city(station)) add_station(station, city);
                else if (COUNTY_LEVEL_CITIES->contains(station)) add_station(station, station);
            }
        }
        for (const auto& [airport, city] : AIRPORT_NAME_TO_CITY->entries())
            all.push_back({std::string(city) + std::string(airport), city, city});
        std::unordered_map<std::string_view, std::vector<Terminal>> out;
        for (Terminal& t : all) {
            const std::string_view key = detail::first_char(t.lead);
            out[key].push_back(std::move(t));
        }
        return out;
    }();
    return by_first;
}

// The city of a text that is a known city's name followed by one of its
// stations or airports (上海虹桥站, 北京西站, 北京首都国际机场T3), or an
// airport by its own name (高崎机场T4), by the station and airport tables;
// nothing for any other text (上海路地铁站, 中山公园站, 南京站前广场).
std::optional<std::string_view> terminal_city(std::string_view text) {
    if (auto city = airport_name_city(text)) return city;
    // An airport by its city's name (香港国际机场, 敦煌机场); a city abroad
    // has no station table, so its airport also with the airport's own name
    // (东京成田国际机场).
    for (std::string_view city : detail::known_cities_sharing_first_char(text)) {
        if (!text.starts_with(city)) continue;
        const std::string_view rest = text.substr(city.size());
        if (is_outside_mainland(city) && airport_name_city(rest) == city) return city;
        if (rest.starts_with("机场") || rest.starts_with("国际机场")) return city;
    }
    const auto& by_first = terminals_by_first_char();
    const auto it = by_first.find(detail::first_char(text));
    if (it == by_first.end()) return std::nullopt;
    for (const Terminal& t : it->second)
        if (text.starts_with(t.name) && is_terminal_tail(text.substr(t.name.size()))) return t.city;
    return std::nullopt;
}

// A city written with one of its districts or counties without its 市
// (鞍山铁东区, 永州道县, 遵义道真县, 攀枝花东区): `name`, the city part
// without its suffixes, is a known city other than a municipality (whose
// districts are read before) and then one or two characters, or a county's
// 自治 name. A street (杭州路社区), a place of another city (杭州湾新区) and
// a longer name (中山大学东校区) are none.
std::optional<std::string_view> city_before_its_district(std::string_view name) {
    if (is_place_named_after_a_city(name)) return std::nullopt;
    for (std::string_view city : detail::known_cities_sharing_first_char(name)) {
        if (name.size() <= city.size() || !name.starts_with(city)) continue;
        if (is_municipality(city)) return std::nullopt;
        const std::string_view rest = name.substr(city.size());
        const std::size_t chars = util::text::char_count(rest);
        if ((chars > 2 && !rest.ends_with("自治")) || detail::opens_with_street_named_after(city, rest))
            return std::nullopt;
        return city;
    }
    return std::nullopt;
}

// Whether `rest`, the address after the municipality's name, writes that
// name as the address's city: with 市, or with one of its districts
// (北京朝阳区).
bool writes_municipality(std::string_view rest, std::string_view municipality) {
    if (rest.starts_with("市")) return true;
    std::size_t end = std::min(rest.find("区"), rest.find("县"));
    if (end == std::string_view::npos) return false;
    end += std::string_view("区").size();
    const auto* city = MUNICIPAL_DISTRICTS->find(rest.substr(0, end));
    return city && *city == municipality;
}

// The city `text` is the whole name of, with or without its 市 or 县, or as
// a district: a known city (上海, 上海市, 东方市), a county named after a city
// (长沙县), a municipality's district (闵行, 闵行区) or a district of one city
// only (姑苏区); never a district's stem (中山区 is no 中山) nor a district
// name many cities have (普陀区, 鼓楼区).
std::optional<std::string> whole_name_city(std::string_view text) {
    if (auto city = exact_city(text)) return city;
    // A county named after a city lies in it (长沙县, 朝阳县); a county-level
    // city with its 市 is that city (东方市, 津市市).
    for (std::string_view suffix : {"市", "县"}) {
        if (text.size() > suffix.size() && text.ends_with(suffix)) {
            const std::string_view stem = text.substr(0, text.size() - suffix.size());
            if (auto city = exact_city(stem)) return city;
            if (suffix == "市" && COUNTY_LEVEL_CITIES->contains(stem)) return std::string(stem);
        }
    }
    // A district: only a municipality's own (闵行区 by its short name 闵行),
    // or one of the one city that has a district of that full name (姑苏区);
    // never a city that shares the stem (中山区 is 大连's), nor a name that
    // districts of several cities have (普陀区, 鼓楼区).
    if (const std::string_view qu = "区"; text.size() > qu.size() && text.ends_with(qu)) {
        const auto* province = CITY_TO_PROVINCE->find(text.substr(0, text.size() - qu.size()));
        if (province && is_municipality(*province) && !is_shared_district_name(text)) return std::string(*province);
        if (auto city = city_of_district(text)) return std::string(*city);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> activity_city(std::string_view place) {
    std::string_view text = util::text::trim(place);
    if (text.empty()) return std::nullopt;
    if (auto chinese = english_city_to_chinese(text)) {
        return exact_city(*chinese).value_or(std::string(*chinese));
    }
    if (auto city = airport_code_city(text)) return std::string(*city);
    if (auto city = whole_name_city(text)) return city;
    if (is_place_named_after_a_city(text)) {
        // Its own city where it lies in one (长沙湾 is 香港's).
        const auto* place = detail::place_named_after_a_city_at_start(text);
        if (place && !place->city.empty()) return std::string(place->city);
        return std::nullopt;
    }
    // An airport by its own name (咸阳国际机场 is 西安's, as XIY is).
    if (auto city = airport_name_city(text)) return std::string(*city);
    // A county-level city that counts only with its 市 (东方市八所镇).
    if (auto county = county_city_at_start(text); county && county_city_needs_shi(*county)) return std::string(*county);
    for (std::string_view city : detail::known_cities_sharing_first_char(text)) {
        if (text.size() <= city.size() || !text.starts_with(city)) continue;
        const std::string_view rest = text.substr(city.size());
        if (rest.starts_with("区")) continue;
        // Names of cities abroad open names of places here (香港广场, 新加坡花园):
        // only their airports are theirs.
        if (is_outside_mainland(city) && !is_terminal_tail(rest) && airport_name_city(rest) != city) continue;
        // A street named after a city (北京西路, 中山路) lies in any city.
        if (detail::opens_with_street_named_after(city, rest)) return std::nullopt;
        if (auto county = county_city_after(city, rest)) return std::string(*county);
        return std::string(city);
    }
    if (std::string station = station_to_city(text); station != text) return exact_city(station);
    return std::nullopt;
}

AddressCity address_activity_city(std::string_view address, const std::optional<std::string>& row_city) {
    const std::string_view text = util::text::trim(address);
    return address_activity_city(text, extract_city_from_address(text), row_city);
}

AddressCity address_activity_city(std::string_view address, const AddressParts& parts,
                                  const std::optional<std::string>& row_city) {
    const std::string_view text = util::text::trim(address);
    // A station or an airport of the city it names is there whatever the
    // itinerary says (上海虹桥站 on a ride the itinerary puts in 苏州).
    if (auto city = terminal_city(text)) return {std::string(*city), {}};
    if (parts.city.empty()) return {};
    if (is_municipality(parts.city)) {
        // 上海虹桥站 begins with the city without writing it as the address's
        // city: the itinerary's own city stands.
        if (row_city && text.starts_with(parts.city) && !writes_municipality(text.substr(parts.city.size()), parts.city))
            return {row_city, {}};
        return {parts.city, {}};
    }
    // The city part ends in the suffix character it was cut at; its province
    // prefix is gone from parts.city, so the city is looked up with that suffix.
    std::string_view city_part = text;
    if (text.ends_with(parts.remainder)) city_part = text.substr(0, text.size() - parts.remainder.size());
    std::string_view suffix;
    for (std::string_view s : {"市", "区", "县"})
        if (city_part.ends_with(s)) suffix = s;
    // A county-level city written after its prefecture (苏州市昆山市…).
    if (suffix == "市")
        if (auto county = county_city_after(parts.city, parts.remainder)) return {std::string(*county), {}};
    const bool district = suffix == "区" || suffix == "县";
    if (district) {
        if (auto city = city_before_its_district(parts.city)) return {std::string(*city), {}};
        // A district name only one city has (姑苏区, 番禺区) is in that city.
        if (suffix == "区")
            if (auto city = city_of_district(parts.city + std::string(suffix))) return {std::string(*city), {}};
        if (row_city) return {row_city, {}};
    }
    // 朝阳区 alone may be 北京's or 长春's.
    if (suffix == "区" && is_shared_district_name(parts.city + std::string(suffix))) return {};
    if (auto city = activity_city(parts.city + std::string(suffix))) {
        // A city written as one (大连市, 广东省中山市) is the address's city;
        // a text that only begins with a city's name (中山公园菜市场) gives
        // way to the itinerary's city.
        const bool county_with_shi = suffix == "市" && COUNTY_LEVEL_CITIES->contains(parts.city);
        if (row_city && !exact_city(parts.city) && !county_with_shi) return {row_city, {}};
        return {std::move(city), {}};
    }
    // A district's name is no city (鼓楼区 of 福州 and of 南京, 西湖区).
    if (suffix == "区") return {};
    // Nor is a place many cities have (中山公园菜市场): the ride's city stands.
    if (is_place_named_after_a_city(parts.city)) return row_city ? AddressCity{row_city, {}} : AddressCity{};
    return {std::nullopt, parts.city};
}

RideCities ride_cities(const std::optional<std::string>& departure, const std::optional<std::string>& destination,
                       const std::optional<std::string>& itinerary_city) {
    RideCities out;
    const std::optional<std::string> itinerary_known = itinerary_city ? activity_city(*itinerary_city) : std::nullopt;
    const std::string itinerary_text = [&] {
        std::string text = itinerary_city.value_or("");
        for (std::string_view suffix : {"市", "区", "县"}) detail::erase_all(text, suffix);
        return text;
    }();
    AddressCity from, to;
    if (departure) {
        out.from = extract_city_from_address(*departure);
        from = address_activity_city(*departure, out.from, itinerary_known);
    }
    if (destination) {
        out.to = extract_city_from_address(*destination);
        to = address_activity_city(*destination, out.to, itinerary_known);
    }
    auto city_of = [&](const AddressCity& self, const AddressCity& other) {
        for (const auto* known : {&self.city, &other.city, &itinerary_known})
            if (*known) return **known;
        for (const auto* text : {&self.unknown, &other.unknown, &itinerary_text})
            if (!text->empty()) return *text;
        return std::string();
    };
    out.start = city_of(from, to);
    out.end = city_of(to, from);
    return out;
}

namespace {

// Whether `rest`, the text after a city's name, opens a street named after
// it with a number, a direction allowed before the number and a road word
// the street reader knows after it: 中山五路 and 中山东一路 are streets (of
// 广州, of 上海), not 中山.
bool opens_with_numbered_road(std::string_view rest) {
    for (std::string_view direction : {"东", "西", "南", "北", "中"})
        if (rest.starts_with(direction)) {
            rest.remove_prefix(direction.size());
            break;
        }
    constexpr std::string_view kNumerals = "一二三四五六七八九十";
    bool numbered = false;
    while (!rest.empty()) {
        const std::string_view c = detail::first_char(rest);
        if (kNumerals.find(c) == std::string_view::npos) break;
        numbered = true;
        rest.remove_prefix(c.size());
    }
    return numbered && detail::opens_with_road_word(rest);
}

// Whether `rest`, the text after `city` in a seller's name, opens a street
// named after that city, numbered or not (中山五路, 北京路, 南京西路).
bool seller_street_after(std::string_view city, std::string_view rest) {
    return opens_with_numbered_road(rest) || detail::opens_with_street_named_after(city, rest);
}

// Whether a seller's name writes `city` other than as the start of a street
// named after it (seller_street_after) or of a place many cities have:
// 中山五路某某小吃店 writes no 中山.
bool seller_writes_city(std::string_view seller, std::string_view city) {
    for (std::size_t at = seller.find(city); at != std::string_view::npos;) {
        const std::size_t next = seller.find(city, at + city.size());
        const std::string_view here = seller.substr(at, next == std::string_view::npos ? next : next - at);
        if (!opens_with_numbered_road(here.substr(city.size())) && detail::writes_city_outside_streets(here, city))
            return true;
        at = next;
    }
    return false;
}

// The county-level city a seller's name writes, read left to right city by
// city (上海宁波菜馆 holds 上海 and 宁波, not 海宁): the first one not written
// as a street or after a city of another province (上海义乌小商品城店).
std::optional<std::string_view> seller_county_city(std::string_view seller) {
    std::optional<std::string_view> before;  // the last known city read
    for (std::size_t at = 0; at < seller.size();) {
        const std::string_view text = seller.substr(at);
        std::string_view city;
        if (auto county = county_city_at_start(text)) {
            city = *county;
        } else {
            for (std::string_view known : detail::known_cities_sharing_first_char(text))
                if (text.starts_with(known)) {
                    city = known;
                    break;
                }
        }
        if (city.empty() || seller_street_after(city, text.substr(city.size())) ||
            is_place_named_after_a_city(text)) {
            at += std::max<std::size_t>(detail::first_char(text).size(), 1);
            continue;
        }
        if (COUNTY_LEVEL_CITIES->contains(city) &&
            (!before || (get_province_by_city(*before) == get_province_by_city(city) &&
                         !county_city_names_airport(text.substr(city.size())))))
            return city;
        before = city;
        at += city.size();
    }
    return std::nullopt;
}

// The city `text` opens with, written with 市 (汕头市…, 东方市…): the longest
// city of the tables so written, a county-level city written after it
// (苏州市昆山市…) taking its place; never a market (中山市场).
std::optional<std::string> city_with_shi_at_start(std::string_view text) {
    std::string_view found;
    auto consider = [&](std::string_view city) {
        if (city.size() <= found.size() || !text.starts_with(city)) return;
        const std::string_view rest = text.substr(city.size());
        if (rest.starts_with("市") && !rest.substr(std::string_view("市").size()).starts_with("场")) found = city;
    };
    for (std::string_view city : detail::known_cities_sharing_first_char(text)) consider(city);
    if (auto county = county_city_at_start(text)) consider(*county);
    if (found.empty()) return std::nullopt;
    if (auto county = county_city_after(found, text.substr(found.size()))) return std::string(*county);
    return std::string(found);
}

// The city a seller's name writes with 市 at its start or right after its
// province (广东省汕头市…, 广东汕头市…, 新疆维吾尔自治区喀什市…).
std::optional<std::string> seller_city_with_shi(std::string_view seller) {
    if (auto city = city_with_shi_at_start(seller)) return city;
    for (std::string_view province : detail::province_names()) {
        if (!seller.starts_with(province)) continue;
        std::string_view rest = seller.substr(province.size());
        for (std::string_view word : {"省", "壮族自治区", "回族自治区", "维吾尔自治区", "自治区", "特别行政区"})
            if (rest.starts_with(word)) {
                rest.remove_prefix(word.size());
                break;
            }
        if (auto city = city_with_shi_at_start(rest)) return city;
    }
    return std::nullopt;
}

// The branch part of a seller's name, written after its brand: the last
// bracket when it names a shop (…店) or is a city's name (兰州牛肉拉面(上海徐汇店),
// 肯德基(上海)), else what stands before 分公司 or 分店, whose end names
// the branch (北京全聚德烤鸭股份有限公司上海分公司).
struct BranchPart {
    std::string_view text;
    bool bracketed = false;
};
std::optional<BranchPart> seller_branch_part(std::string_view seller) {
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"(", ")"}, {"（", "）"}}) {
        const std::size_t at = seller.rfind(open);
        if (at == std::string_view::npos) continue;
        const std::size_t from = at + open.size();
        const std::size_t end = seller.find(close, from);
        if (end == std::string_view::npos) continue;
        const std::string_view inside = util::text::trim(seller.substr(from, end - from));
        if (inside.ends_with("店") || whole_name_city(inside)) return BranchPart{inside, true};
    }
    for (std::string_view marker : {"分公司", "分店"})
        if (const std::size_t at = seller.rfind(marker); at != std::string_view::npos)
            return BranchPart{seller.substr(0, at), false};
    return std::nullopt;
}

// The city of a branch part: a bracket's by what it opens with (上海徐汇店,
// 汕头市龙湖店) or its district (徐汇店); the text before 分公司 by the city it
// ends with (…上海分公司, 全聚德徐汇分店). Nothing when it names none: the
// brand's city is not the branch's.
std::optional<std::string> branch_city(const BranchPart& branch) {
    if (branch.bracketed) {
        if (auto city = seller_city_with_shi(branch.text)) return city;
        if (auto city = activity_city(branch.text)) return city;
        std::string_view stem = branch.text;
        for (std::string_view word : {"分店", "门店", "店"})
            if (stem.ends_with(word)) {
                stem.remove_suffix(word.size());
                break;
            }
        return whole_name_city(stem);
    }
    const auto offsets = detail::char_offsets(branch.text);
    // Longest first; a city's name has two characters at least.
    for (std::size_t k = 0; k + 2 < offsets.size(); ++k)
        if (auto city = whole_name_city(branch.text.substr(offsets[k]))) return city;
    return std::nullopt;
}

// `text` without an ordinal at its end (上海第一 of 上海第一分公司, 第十二):
// branches are numbered, and a number is no place.
std::string_view without_branch_ordinal(std::string_view text) {
    const std::size_t at = text.rfind("第");
    if (at == std::string_view::npos) return text;
    const std::string_view number = text.substr(at + std::string_view("第").size());
    if (number.empty()) return text;
    constexpr std::string_view kNumerals = "0123456789一二三四五六七八九十百零〇两";
    const auto offsets = detail::char_offsets(number);
    for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
        if (kNumerals.find(number.substr(offsets[k], offsets[k + 1] - offsets[k])) == std::string_view::npos)
            return text;
    return text.substr(0, at);
}

// A seller's name cut where its branch begins: the company's or brand's part
// (up to its last 公司, or a 店 ending a brand) and the branch's place written
// after it before the final 分公司, 分店 or 店, an ordinal left out:
// 北京西贝餐饮管理有限公司|上海徐汇|店, 北京烤鸭店|上海徐汇|店,
// 海底捞(北京)餐饮有限责任公司|上海第一|分公司.
struct BranchAfterCompany {
    std::string_view company, place;
};
std::optional<BranchAfterCompany> branch_after_company(std::string_view seller) {
    std::string_view head;
    for (std::string_view end : {"分公司", "分店", "店"})
        if (seller.ends_with(end)) {
            head = seller.substr(0, seller.size() - end.size());
            break;
        }
    if (head.empty()) return std::nullopt;
    std::size_t after = head.rfind("公司");
    if (after != std::string_view::npos) after += std::string_view("公司").size();
    else if (after = head.rfind("店"); after != std::string_view::npos) after += std::string_view("店").size();
    else return std::nullopt;
    const std::string_view place = without_branch_ordinal(head.substr(after));
    if (place.empty()) return std::nullopt;
    return BranchAfterCompany{head.substr(0, after), place};
}

// The city a seller's name writes, its branch after the company's part left
// unread.
std::optional<std::string> seller_name_city(std::string_view seller) {
    if (auto branch = seller_branch_part(seller)) return branch_city(*branch);
    // Before any city read inside the name: 河南安阳市 holds 南安 too.
    if (auto city = seller_city_with_shi(seller)) return city;
    if (auto county = seller_county_city(seller)) return std::string(*county);
    const std::string found = map_station_to_city(seller);
    // Without a city in it the lookup hands back the cleaned name itself.
    if (found.empty() || !detail::is_known_city(found)) return std::nullopt;
    // A city the station table reads (虹桥 -> 上海) is not written as such.
    if (seller.find(found) != std::string_view::npos && !seller_writes_city(seller, found))
        return std::nullopt;
    return activity_city(found).value_or(found);
}

// Whether a branch's place opens with a street named after a city (中山五路,
// 中山东一路, 北京路, 南京西路): a street of that name may be in any city, so
// it places the branch nowhere.
bool branch_place_is_street(std::string_view place) {
    for (std::string_view city : detail::known_cities_sharing_first_char(place)) {
        if (!place.starts_with(city)) continue;
        return seller_street_after(city, place.substr(city.size()));
    }
    return false;
}

// The city of the branch a seller's name writes after its company's part: the
// place's city, but a district or area of the city the company's part writes
// is that city (北京…公司朝阳大悦城店 and 长春…公司朝阳店 are not 朝阳 of 辽宁,
// 大连…公司中山店 is no 中山), unless a longer city's name opens the place or
// the place writes the district's name as a city's, with 市 (…公司朝阳市分公司
// is 朝阳). Nothing where the name has no such part or its place names no
// city (…公司前门店, …公司北京路店, …公司中山五路店).
std::optional<std::string> branch_place_after_company(std::string_view seller) {
    const auto branch = branch_after_company(seller);
    if (!branch || branch_place_is_street(branch->place)) return std::nullopt;
    auto city = activity_city(branch->place);
    if (!city) return std::nullopt;
    // The company's city is read only for a place that opens with a district.
    const auto districts = districts_at_start(branch->place);
    if (districts.empty()) return city;
    const auto own = seller_name_city(branch->company);
    if (!own || *own == *city) return city;
    const auto district = std::find_if(districts.begin(), districts.end(),
                                       [&](const DistrictAtStart& d) { return d.city == *own; });
    if (district == districts.end() || branch->place.substr(district->length).starts_with("市")) return city;
    for (std::string_view other : detail::known_cities_sharing_first_char(branch->place))
        if (other.size() > district->length && branch->place.starts_with(other)) return city;
    return own;
}

// A seller's name that ends with a bracketed shop (…店) after its company's
// part (…公司), written as that shop after the company's part:
// 北京某某餐饮有限公司(朝阳店) as 北京某某餐饮有限公司朝阳店. None for any other name.
std::optional<std::string> shop_bracket_unwrapped(std::string_view seller) {
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"(", ")"}, {"（", "）"}}) {
        if (!seller.ends_with(close)) continue;
        const std::size_t at = seller.rfind(open);
        if (at == std::string_view::npos) continue;
        const std::string_view company = util::text::trim(seller.substr(0, at));
        const std::size_t from = at + open.size();
        const std::string_view shop = util::text::trim(seller.substr(from, seller.size() - close.size() - from));
        if (!company.ends_with("公司") || !shop.ends_with("店") || shop == "店") continue;
        return std::string(company) + std::string(shop);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> seller_activity_city(std::string_view name) {
    const std::string_view seller = util::text::trim(name);
    if (auto unwrapped = shop_bracket_unwrapped(seller)) return seller_activity_city(*unwrapped);
    // A branch named after the company's part wins over the company's seat in
    // brackets (海底捞(北京)餐饮有限责任公司上海第一分公司 is 上海); where it
    // names no other city, the name's own city stands.
    if (auto city = branch_place_after_company(seller)) return city;
    return seller_name_city(seller);
}

namespace {

// A county-level city that free text names only with its 市 (三河, 天门),
// written at the start of `text` as the place a question asks about: followed
// by nothing, by 市, or by the question's own words (三河出差, 去过三河吗).
// Whether `rest`, the text after a place's name, leaves the name standing
// alone as the place a question asks about (三河出差, 去过汉口吗, 天门的酒店).
bool ends_an_asked_place(std::string_view rest) {
    static constexpr std::string_view kAfter[] = {"市", "出差", "吗", "呢", "之行", "几次", "一共", "总共", "花了",
                                                  "花费", "的", "是", "？", "?", "，", ",", "。", "、"};
    return rest.empty() ||
           std::any_of(std::begin(kAfter), std::end(kAfter), [&](std::string_view w) { return rest.starts_with(w); });
}

std::optional<std::string_view> asked_county_city_at_start(std::string_view text) {
    for (const auto& [name, province] : COUNTY_LEVEL_CITIES->entries()) {
        if (!county_city_needs_shi(name) || !text.starts_with(name)) continue;
        // 住 after it asks where the traveller stayed (在东方住过哪些酒店); an
        // area before 住 is left as it was (武汉天河 is no 广州 stay).
        const std::string_view rest = text.substr(name.size());
        if (ends_an_asked_place(rest) || rest.starts_with("住")) return name;
    }
    return std::nullopt;
}

// The city of an area of a big city that `text` opens with, written alone
// as the place asked about (汉口出差, 去过武昌吗 -> 武汉), and the area's
// length; the names are two to four characters long.
std::optional<std::pair<std::string_view, std::size_t>> asked_area_at_start(std::string_view text) {
    const auto offsets = detail::char_offsets(text.substr(0, 16));  // four characters at most
    for (std::size_t chars = std::min<std::size_t>(4, offsets.size() - 1); chars >= 2; --chars) {
        const std::string_view name = text.substr(0, offsets[chars]);
        if (!ends_an_asked_place(text.substr(name.size()))) continue;
        if (auto city = city_of_area_named_alone(name)) return std::pair{*city, name.size()};
    }
    return std::nullopt;
}

// Words that name no place in free text, though a place would be read in
// them: hotel brands and places whose names hold a city's that counts alone
// or before the question's words (文华东方, 凯里亚德, 富乐山 of 绵阳), and
// districts' names that are everyday words or a hotel brand, which written
// alone would be read as their city (锦江 of 成都, 东湖 and 新建 of 南昌,
// 江南 of 南宁, 城东 and 城北 of 西宁, 小店 of 太原, 平安 of 海东, 前进 of
// 佳木斯). Add such a word here when one is found. Those holding a city that
// counts only with 市 (东方航空, 香格里拉酒店) need no entry.
constexpr std::string_view kWordsNamingNoPlace[] = {"文华东方", "凯里亚德", "富乐山", "锦江", "东湖", "江南",
                                                    "新建",     "城东",     "城北",   "小店", "平安", "前进"};

std::size_t word_naming_no_place_at_start(std::string_view text) {
    for (std::string_view word : kWordsNamingNoPlace)
        if (text.starts_with(word)) return word.size();
    return 0;
}

}  // namespace

std::optional<std::string> city_named_in_text(std::string_view text) {
    // The major cities' order breaks ties between names of one length, as
    // questions were read before county-level cities were known to them.
    static const auto major_rank = [] {
        std::unordered_map<std::string_view, std::size_t> out;
        for (std::string_view name : *MAJOR_CITY_NAMES) out.emplace(name, out.size());
        return out;
    }();
    auto rank = [&](std::string_view city) {
        const auto it = major_rank.find(city);
        return it == major_rank.end() ? major_rank.size() : it->second;
    };
    std::string_view best;
    // Where the last word naming no place ends: a place read inside it is
    // none, one that begins inside and runs past it is read (浙江南京: 南京).
    std::size_t no_place_until = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = text.substr(at);
        no_place_until = std::max(no_place_until, at + word_naming_no_place_at_start(rest));
        std::string_view city;
        if (auto county = county_city_at_start(rest)) city = *county;
        else if (auto asked = asked_county_city_at_start(rest)) city = *asked;
        for (std::string_view known : detail::known_cities_sharing_first_char(rest))
            if (rest.starts_with(known)) {
                if (known.size() > city.size()) city = known;
                break;
            }
        // What is written is the area's name, not its city's.
        std::size_t written = city.size();
        if (city.empty())
            if (auto area = asked_area_at_start(rest)) std::tie(city, written) = *area;
        // A place named after a city that lies in one city is that city's
        // (长沙湾 is 香港's), whatever follows it.
        const auto* place = detail::place_named_after_a_city_at_start(rest);
        const bool placed = place && !place->city.empty();
        if (placed) std::tie(city, written) = std::pair{place->city, place->name.size()};
        const std::string_view after = rest.substr(written);
        if (city.empty() || at + written <= no_place_until || (!placed && after.starts_with("区")) ||
            (!placed && (is_place_named_after_a_city(rest) || detail::opens_with_street_named_after(city, after)))) {
            at += std::max<std::size_t>(detail::first_char(rest).size(), 1);
            continue;
        }
        const std::size_t chars = util::text::char_count(city), best_chars = util::text::char_count(best);
        if (best.empty() || chars > best_chars || (chars == best_chars && rank(city) < rank(best))) best = city;
        at += written;
    }
    if (best.empty()) return std::nullopt;
    return std::string(best);
}

std::optional<std::string> stay_activity_city(std::string_view city_name) {
    // A stay's city field that is a county-level city's whole name is that
    // city, also one that free text names only with its 市 (三河, 天门): the
    // field holds a city, unless the name is a word too (东方).
    const std::string_view text = util::text::trim(city_name);
    if (is_county_city_field(text)) return std::string(text);
    // The hotel tables' name list is no list of cities: it holds districts
    // (番禺, 顺德) and words (东方, 海南); county-level cities are known here.
    return activity_city(text);
}

std::optional<std::string> hotel_activity_city(std::string_view hotel_name) {
    const std::string_view name = util::text::trim(hotel_name);
    if (name.empty()) return std::nullopt;
    if (auto city = city_named_in_text(name)) return city;
    // Upper-cased as extract_city_from_hotel_name reads the same alias table.
    const std::string upper = util::text::to_upper(name);
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Longest romanised name first; a name counts as a whole word only
    // (XIAN is not in XIANGGANG).
    for (const auto& [key, city] : *HOTEL_CITY_ALIAS_LIST) {
        if (key.empty()) continue;
        for (std::size_t at = upper.find(key); at != std::string::npos; at = upper.find(key, at + 1)) {
            const std::size_t end = at + key.size();
            if ((at == 0 || !letter(upper[at - 1])) && (end == upper.size() || !letter(upper[end])))
                return std::string(city);
        }
    }
    return std::nullopt;
}

}  // namespace kvr::city_mapping
