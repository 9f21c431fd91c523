// How a ZIP entry's name bytes become text. Windows' built-in compressor
// writes names in the system's code page (GBK on a Chinese system) without
// the UTF-8 flag; read as code page 437 alone, such a name loses the words
// that tell a document's kind.
#pragma once

#include <string>
#include <string_view>

namespace kvr::attachment_downloader {

// A name flagged UTF-8: as UTF-8, every ill-formed sequence U+FFFD.
// Unflagged: as UTF-8 when it is valid UTF-8 (ASCII stays as it is), else as
// GB18030 when the bytes decode wholly as GB18030, else as code page 437.
std::string zip_entry_name(std::string_view bytes, bool utf8_flag);

}  // namespace kvr::attachment_downloader
