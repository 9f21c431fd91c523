#include "ai/data_retrieval/ticket_type_values.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

namespace kvr::ai::data_retrieval {

namespace {

struct StoredForms {
  std::string_view code;
  std::initializer_list<std::string_view> values;
};

// Labels as the archive pipeline and the classification edit write them,
// then the codes older rows carry. A row lists every stored form of its
// kind, its own code too when rows carry it, so the per-type queries can
// list a row as it stands.
const std::array<StoredForms, 11>& table() {
  static const std::array<StoredForms, 11> forms{{
      {"hotel", {"酒店发票", "酒店水单", "hotel_invoice", "hotel_folio"}},
      {"hotel_invoice", {"酒店发票", "hotel_invoice"}},
      {"hotel_folio", {"酒店水单", "hotel_folio"}},
      {"flight", {"飞机行程单", "机票", "flight_itinerary", "flight_ticket"}},
      {"train", {"火车票", "train_ticket"}},
      {"ride_hailing", {"网约车发票", "网约车行程单", "ride_hailing_invoice", "ride_hailing_itinerary"}},
      {"dining", {"餐饮发票", "dining_invoice"}},
      {"food", {"餐饮发票", "dining_invoice"}},
      {"toll", {"路桥费发票", "toll_invoice"}},
      {"toll_invoice", {"路桥费发票"}},
      {"taxi", {"出租车票", "taxi_receipt"}},
  }};
  return forms;
}

void add_once(std::vector<std::string>& out, std::string_view value) {
  if (std::find(out.begin(), out.end(), value) == out.end()) out.emplace_back(value);
}

}  // namespace

std::vector<std::string> stored_ticket_type_values(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& code : codes) {
    add_once(out, code);
    for (const auto& forms : table())
      if (forms.code == code)
        for (auto v : forms.values) add_once(out, v);
  }
  return out;
}

std::vector<std::string_view> ticket_type_forms(std::string_view code) {
  for (const auto& forms : table())
    if (forms.code == code) return {forms.values.begin(), forms.values.end()};
  return {};
}

const std::vector<std::string>& ride_hailing_type_values() {
  static const std::vector<std::string> values = stored_ticket_type_values({"ride_hailing"});
  return values;
}

}  // namespace kvr::ai::data_retrieval
