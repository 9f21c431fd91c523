// application/x-www-form-urlencoded serialisation of the OCR request forms.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::baidu_ocr {

// ASCII letters, digits and "*-._" unchanged, a blank as "+", every other
// byte as "%XX" (upper-case hex): "+", "/" and "=" of Base64 become %2B %2F %3D.
std::string percent_encode(std::string_view value);

// "name=value" pairs joined by "&", in the given order, both sides encoded.
using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;
std::string encode_form(const FormPairs& pairs);

}  // namespace kvr::baidu_ocr
