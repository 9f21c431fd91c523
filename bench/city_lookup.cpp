// Times city lookups over mixed addresses, hotel names and station texts.
// Prints the median time per lookup of each kind.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "city_mapping/hotel_name.h"
#include "city_mapping/province.h"
#include "city_mapping/stations.h"
#include "support/bench_support.h"

namespace cm = kvr::city_mapping;

namespace {

// Draws three lists of kLookups texts from one seeded generator, then passes each text to a lookup
// and clocks every call separately. The lists share the generator, so changing how many numbers
// one of them draws also changes the lists built after it. The hotel list is used twice, for the
// city lookup and for the name normalisation. The lambdas in main reduce a result to a length, and
// median_ns sums these lengths so that the results are used.
constexpr int kLookups = 100'000;

std::vector<std::string> mixed_addresses(std::mt19937& rng) {
    const std::vector<std::string> provinces = {"江苏省", "浙江省", "广东省", "四川省", "", "", "安徽省"};
    const std::vector<std::string> cities = {"南京市", "杭州市", "深圳市", "成都市", "义乌市", "苏州",
                                             "合肥市", "吉林市", "浦东新区", "马鞍山市", "哈尔滨"};
    const std::vector<std::string> districts = {"玄武区", "西湖区", "南山区", "武侯区", "", "稠城街道", "高新区"};
    const std::vector<std::string> streets = {"中山路1号", "人民南路88号", "世纪大道100号", "建国路12号院3栋"};
    const std::vector<std::string> whole = {"北京市朝阳区建国路1号", " 上海市虹口区四川北路 ", "重庆渝中区解放碑",
                                            "市政府大楼", "黑龙江省哈尔滨", "", "天津市和平区南京路"};
    std::vector<std::string> out;
    out.reserve(kLookups);
    for (int i = 0; i < kLookups; ++i) {
        // Roughly one text in five, about 20,000 of the 100,000, is taken whole; the others are
        // put together from parts.
        if (rng() % 5 == 0) {
            out.push_back(whole[rng() % whole.size()]);
        } else {
            // The parts are drawn independently, so a province can stand before a city outside it,
            // such as 广东省 before 杭州市.
            out.push_back(provinces[rng() % provinces.size()] + cities[rng() % cities.size()] +
                          districts[rng() % districts.size()] + streets[rng() % streets.size()]);
        }
    }
    return out;
}

std::vector<std::string> mixed_hotels(std::mt19937& rng) {
    const std::vector<std::string> names = {"北京希尔顿酒店管理有限公司", "Hilton Beijing", "马鞍山某酒店",
                                            "西双版纳景兰大酒店", "Grand Hotel", "杭州君悦酒店分公司",
                                            "XIANGYANG HOTEL", "如家酒店集团股份有限公司", "深圳湾某某酒店"};
    std::vector<std::string> out;
    out.reserve(kLookups);
    for (int i = 0; i < kLookups; ++i) out.push_back(names[rng() % names.size()]);
    return out;
}

// Draws from ten names with repetition, so each comes up about 10,000 times. Some end in 站 and
// some, such as 杭州东, do not.
std::vector<std::string> mixed_stations(std::mt19937& rng) {
    const std::vector<std::string> names = {"上海虹桥站", "合肥南站", "义乌站", "岳阳东站", "南京火车站",
                                            "凯里南站", "石家庄北", "杭州东", "未知站", "深圳北站"};
    std::vector<std::string> out;
    out.reserve(kLookups);
    for (int i = 0; i < kLookups; ++i) out.push_back(names[rng() % names.size()]);
    return out;
}

// With Lookup as a template parameter the lambda is called directly; a std::function would add an
// indirect call to each timed interval.
template <class Lookup>
double median_ns(const std::vector<std::string>& inputs, Lookup lookup) {
    std::vector<double> times;
    times.reserve(inputs.size());
    std::size_t sink = 0;
    for (const auto& input : inputs) {
        const auto start = kvr::bench::Clock::now();
        // The interval includes building and freeing the result, because the lambda destroys it
        // before returning the length.
        sink += lookup(input);
        const auto stop = kvr::bench::Clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
    }
    if (sink == 42) std::puts("");  // keeps the lookups from being optimised away
    return kvr::bench::median(std::move(times));
}

}  // namespace

int main() {
    std::mt19937 rng(20240611);
    const auto addresses = mixed_addresses(rng);
    const auto hotels = mixed_hotels(rng);
    const auto stations = mixed_stations(rng);

    // Build every table before timing.
    (void)cm::extract_city_from_address("南京市");
    (void)cm::extract_city_from_hotel_name("北京");
    (void)cm::map_station_to_city("北京南");

    const double address = median_ns(addresses, [](const std::string& s) {
        const auto parts = cm::extract_city_from_address(s);
        return parts.city.size() + parts.province.size();
    });
    const double hotel = median_ns(hotels, [](const std::string& s) { return cm::extract_city_from_hotel_name(s).size(); });
    const double normalize = median_ns(hotels, [](const std::string& s) { return cm::normalize_hotel_name(s).size(); });
    const double station = median_ns(stations, [](const std::string& s) { return cm::map_station_to_city(s).size(); });

    kvr::bench::print_figure("city_lookup", address, 0, "ns");
    kvr::bench::print_figure("city_lookup_hotel_city", hotel, 0, "ns");
    kvr::bench::print_figure("city_lookup_normalize_hotel_name", normalize, 0, "ns");
    kvr::bench::print_figure("city_lookup_station", station, 0, "ns");
    return 0;
}
