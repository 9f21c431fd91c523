#pragma once
// The city a travel activity is written with: one of the cities the tables
// know, by its short name, so that every activity of one city names it the
// same way whatever the ticket wrote (an airport, a district, 上海市). Pure,
// safe from any thread.

#include "city_mapping/province.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvr::city_mapping {

// The known city a place text names (trimmed first), or nothing. In this
// order: an English or pinyin name gives its Chinese city; an airport code of
// AIRPORT_CODE_TO_CITY its city (PEK -> 北京); a known city gives itself and a
// district of a municipality its municipality (闵行, 朝阳区, 浦东新区 -> 上海
// or 北京), also with one trailing 市 or 县 (上海市 -> 上海); an airport or station
// name that begins with a known city gives that city, the longest first
// (上海虹桥 -> 上海, 深圳宝安 -> 深圳); a station of the station table gives
// its city when that is a known city (虹桥 -> 上海). A name that ends in 区
// is a district: it never gives the city of the same stem (中山区 is no 中山,
// 朝阳区 no 朝阳 of 辽宁); a county named after a city lies in it (长沙县 ->
// 长沙). A district name that other cities' districts have too gives no
// city (朝阳区, 普陀区, SHARED_DISTRICT_NAMES), and a text that opens with a
// street named after a city gives none (北京西路1号, 中山北路, 北京大街), nor
// does a place of another city named after one (杭州湾新区); a city abroad
// is read only by its name or an airport of it (香港, 香港国际机场, not
// 香港广场). Known cities are the municipalities, the cities of
// CITY_TO_PROVINCE and of CITY_COORDINATES.
std::optional<std::string> activity_city(std::string_view place);

// The city a dining seller's name stands in. A bracketed shop ending the
// name after its company's part is read as written after it
// (北京某某餐饮有限公司(朝阳店) as 北京某某餐饮有限公司朝阳店). First the place of a branch
// written between the company's or brand's part (up to its last 公司, or a
// 店 ending a brand) and the final 分公司, 分店 or 店, an ordinal ignored:
// 海底捞(北京)餐饮有限责任公司上海第一分公司, 北京西贝餐饮管理有限公司上海徐汇店
// and 北京烤鸭店上海徐汇店 are 上海, whatever city the company is seated in or
// named after; but a district or area of the city the company's part writes
// is that city, not another city of its name (北京…公司朝阳大悦城店 and
// 北京…公司朝阳门店 are 北京, 长春…公司朝阳店 长春), unless written with 市
// (…公司朝阳市分公司 is 朝阳); a street named after a city is no such place
// (…公司北京路店, …公司中山五路店, …公司中山东一路店), and the name is read
// as it would be without the branch.
// Else a branch written after the brand decides alone: the last bracket
// that names a shop or is a city's name (兰州牛肉拉面(上海徐汇店) -> 上海,
// 海底捞火锅(北京王府井店) -> 北京; a company's seat, 重庆小面(北京)餐饮管理有限公司,
// only so), or the text before 分公司/分店 by the city it ends with
// (全聚德徐汇分店 -> 上海); a branch that names no city gives none, never
// the brand's (兰州牛肉拉面(国贸店), 全聚德(前门店)).
// Otherwise a city of the tables written with 市 at the start or right
// after the province (常州市…, 广东省汕头市…, not 中山市场), then a
// county-level city the name writes, then the city map_station_to_city
// reads in it (杭州知味观餐饮有限公司 -> 杭州), kept only when it is a known
// city the name writes other than as a street named after it, numbered or
// not. Nothing for a name with no known city in it (四川海底捞餐饮股份有限公司:
// 四川 is a province) and for a street (北京路大酒店, 南京西路店, 中山五路某某小吃店).
std::optional<std::string> seller_activity_city(std::string_view seller);

// The city a free text such as a question names (2024年3月昆山出差花了多少 →
// 昆山): read left to right, at each place the longest city the tables know
// (county-level cities too, those that count only with 市 only so), so that
// a longer place name wins over a city it contains (峨眉山 is not 眉山, 马鞍山
// not 鞍山); a district (朝阳区), a street or a place named after a city
// (南京西路, 杭州湾) names none. Of the cities read, the longest; between
// names of one length the major city list's order, then the first written.
// A county-level city read elsewhere only with its 市 (三河, 天门) counts here
// also followed by nothing or the question's own words (三河出差, 去过三河吗,
// 天门的酒店), and so does an area of a big city that only it has
// (city_of_area_named_alone: 汉口, 武昌 -> 武汉), or a district of one city
// only written without its 区 or 县 (海淀, 福田). A hotel's, an airline's or a
// place's name that holds a city's names none (文华东方, 凯里亚德, 东方航空,
// 香格里拉酒店, 富乐山), nor does a district's name that is an everyday word or
// a hotel brand (锦江, 东湖, 江南, 小店, 平安): one list holds those words.
std::optional<std::string> city_named_in_text(std::string_view text);

// The city a hotel's name places its stay in, for a stay that names no
// city: the city city_named_in_text reads in it (a longer place wins:
// 峨眉山红珠山宾馆 is in 峨眉山, 北京王府井文华东方酒店 in 北京; a street names
// none: 南京路步行街酒店; a brand holding a city's name is none: 凯里亚德酒店),
// else a city's English or pinyin name written in it as a whole word
// (Hilton Shanghai Hongqiao -> 上海).
std::optional<std::string> hotel_activity_city(std::string_view hotel_name);

// The city a stay's stored city name stands in: a county-level city's whole
// name is that city (昆山, 三河, 天门; not 东方, a word: is_county_city_field); else
// activity_city's answer (上海市 -> 上海); nothing for a text that is no city
// (a province, a hotel's name).
std::optional<std::string> stay_activity_city(std::string_view city_name);

// The city a ride-hailing address stands in.
struct AddressCity {
    std::optional<std::string> city;  // a city activity_city knows
    // Otherwise the address's own city text without 市 and 县 (昆山 of
    // 昆山市): empty when the address names none, and for a district (西湖区,
    // 中山区: a district's name is no city).
    std::string unknown;
    bool operator==(const AddressCity&) const = default;
};

// The city of a free-text address (the city part extract_city_from_address
// finds, taken with its 市, 区 or 县): 大连市中山区… -> 大连, 海淀区… -> 北京.
// A known city followed by one of its stations or airports, by the station
// and airport tables, is that city whatever the ride's row says (上海虹桥站,
// 北京首都国际机场T3, 广州南站); so is a known city followed by one of its
// districts or counties (鞍山铁东区, 永州道县). An address that opens with a
// district (…区, …县) gives `row_city`, the city the document gives for the
// ride, when there is one: district names repeat from city to city (中山区 of
// 大连, 和平区 of 沈阳), the tables know only the municipalities'. Without it
// a district names no city (朝阳区…, 鼓楼区…). A city the address reads but
// does not write as its city (中山公园菜市场, 天津大学, as opposed to
// 北京市…, 北京朝阳区…, 大连市…, 广东省中山市…) gives way to `row_city` as
// well. A street (北京西路1号, 北京大街1号) names no city.
AddressCity address_activity_city(std::string_view address, const std::optional<std::string>& row_city);
// The same for a caller that already holds `parts`, what
// extract_city_from_address found in the trimmed `address`.
AddressCity address_activity_city(std::string_view address, const AddressParts& parts,
                                  const std::optional<std::string>& row_city);

// The cities of a ride's two ends, as the warehouse and the re-cluster
// command both read them. Each end is read by address_activity_city with the
// itinerary's city (`itinerary_city` as the itinerary writes it, 苏州市). An
// end without a known city takes the other end's, then the itinerary's;
// without any known city, the first city text of the end, the other end and
// the itinerary (without its 市, 区 and 县). Empty when nothing names one (a
// mall, a street): such a text is never a city.
struct RideCities {
    std::string start, end;
    AddressParts from, to;  // what extract_city_from_address found in each end
};
RideCities ride_cities(const std::optional<std::string>& departure, const std::optional<std::string>& destination,
                       const std::optional<std::string>& itinerary_city);

}  // namespace kvr::city_mapping
