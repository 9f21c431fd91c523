// Whether two hotel names denote the same hotel: equal or contained names
// (case and blanks ignored), else a shared brand word; the generic word 假日 /
// holidayinn counts only when both names name the same city.
#pragma once

#include <string_view>

namespace kvr::hotel_stay {

// False when either name is empty. Pure; safe from any thread.
bool hotel_names_match(std::string_view a, std::string_view b);

}  // namespace kvr::hotel_stay
