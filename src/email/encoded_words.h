// RFC 2047 encoded words of header values ("=?charset?B|Q?text?=") turned
// into UTF-8, independent of the process locale. The one decoder of every
// header value the mail code reads (subjects, senders, dates) and of quoted
// attachment names.
#pragma once

#include <string>
#include <string_view>

namespace kvr::email {

// `text` (an unfolded header value, already UTF-8) with every well-formed
// encoded word decoded. Each word's bytes are decoded on its own; the bytes of
// adjacent words of one charset are joined before the charset conversion, so
// a character split across two words survives. Blanks between two adjacent
// encoded words are dropped, all other text is kept as it is. A charset that
// cannot convert the bytes falls back to UTF-8, then GB18030, then U+FFFD for
// what is left.
std::string decode_encoded_words(std::string_view text);

}  // namespace kvr::email
