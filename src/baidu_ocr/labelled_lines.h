// Builder of the recognised text of an OCR reply: one "label: value" line per
// present field, joined by single line feeds, none after the last.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::baidu_ocr {

class LabelledLines {
 public:
  // Adds "label: value" when the value is present (an empty value included).
  void add(std::string_view label, const std::optional<std::string>& value) {
    if (value) line(label, *value);
  }
  void line(std::string_view label, std::string_view value) {
    if (any_) text_.push_back('\n');
    any_ = true;
    text_.append(label).append(": ").append(value);
  }
  // A line of its own ("货物/服务明细:").
  void raw(std::string_view whole) {
    if (any_) text_.push_back('\n');
    any_ = true;
    text_.append(whole);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  bool any_ = false;
};

}  // namespace kvr::baidu_ocr
