#include "util/json_utf8.h"

#include "util/utf8.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace kvr::util::json {

namespace {

// Walks with an explicit stack: a value handed in may be deep.
template <class Json>
void replace_all_texts(Json& root) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      auto& s = v->template get_ref<typename Json::string_t&>();
      if (!utf8::is_valid(s)) s = utf8::to_valid(s);
    } else if (v->is_array()) {
      for (auto& element : *v) pending.push_back(&element);
    } else if (v->is_object()) {
      bool bad_key = false;
      for (auto it = v->begin(); it != v->end() && !bad_key; ++it) bad_key = !utf8::is_valid(it.key());
      if (bad_key) {
        // Keys cannot be changed in place: rebuild the object with mended keys.
        Json mended = Json::object();
        for (auto it = v->begin(); it != v->end(); ++it) mended[utf8::to_valid(it.key())] = std::move(it.value());
        *v = std::move(mended);
      }
      for (auto it = v->begin(); it != v->end(); ++it) pending.push_back(&it.value());
    }
  }
}

}  // namespace

void replace_invalid_utf8(nlohmann::json& value) { replace_all_texts(value); }
void replace_invalid_utf8(nlohmann::ordered_json& value) { replace_all_texts(value); }

std::string valid_text(std::string_view s) { return utf8::is_valid(s) ? std::string(s) : utf8::to_valid(s); }

}  // namespace kvr::util::json
