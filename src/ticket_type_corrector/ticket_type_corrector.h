// Post-OCR type correction: from the recognised text alone, whether a ticket
// typed "其他票据" or "酒店发票" is in fact a toll invoice or a hotel invoice.
// The checks only answer (with the id of the rule that fired).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ticket_type_corrector {

// KVR_OCR_TYPE_CORRECTION, read on every call: "false", "off", "0" (trimmed,
// any case) turn the correction off; unset, invalid or anything else: on.
bool ocr_type_correction_enabled();

// The text after the first "货物/服务明细:" (empty without the marker).
std::string extract_goods_section(std::string_view text);

// The trimmed rest of the line after `label` and a colon; none when blank.
std::optional<std::string> extract_labelled_value(std::string_view text, std::string_view label);

// "R1" / "R2" when a ticket of `current_type` is a toll invoice. Does not read the switch.
std::optional<std::string_view> match_toll_invoice_rule(std::string_view text, std::string_view current_type,
                                                        bool manually_edited);

// "H1" / "H2" / "H3" when a "其他票据" ticket is a hotel invoice. Reads the switch.
std::optional<std::string_view> correct_ocr_ticket_type(std::string_view text, bool manually_edited);

}  // namespace kvr::ticket_type_corrector
