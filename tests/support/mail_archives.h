// Archives built in memory for the unpacking tests, with libarchive's
// writers: any entry name (hostile ones too), links, encryption.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvr::test {

struct ArchiveEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string data;    // File: content; Symlink / Hardlink: the target
  Type type = Type::File;
};

std::string make_zip(const std::vector<ArchiveEntry>& entries, const std::string& password = "");
std::string make_tar(const std::vector<ArchiveEntry>& entries);
// One gzip / xz / bzip2 stream of `data`.
std::string make_compressed(const std::string& data, const std::string& filter);

// A 7z made by the real tool (7zz) from files of these names and contents;
// `options` are more switches for it ("-tzip -mm=LZMA" makes a ZIP instead).
std::string make_7z(const std::vector<std::pair<std::string, std::string>>& files, const std::string& options = "");

// How make_rar marks its archive.
struct RarForm {
  bool solid = false;   // readers must decode every entry in order to reach the next
  bool volume = false;  // one volume of a multivolume set (the first)
  // The last file's second half is not written: with `volume` it goes on in
  // the next volume (WinRAR's split for a mail size limit), else it is cut.
  bool cut_last = false;
};
// A RAR (`version` 4 or 5) of stored files, written block by block with the
// headers' CRCs, as no RAR writer is installable. Non-ASCII names are
// written in UTF-8 (RAR 4: under the Unicode-name flag).
std::string make_rar(const std::vector<std::pair<std::string, std::string>>& files, int version = 4,
                     RarForm form = {});

// A ZIP written byte by byte, for what libarchive's writer cannot be told:
// the name's exact bytes and flags, or a raw method with its payload.
struct RawZipEntry {
  std::string name;         // the bytes written
  std::string data;         // stored as is (method 0), else the method's raw payload
  std::uint16_t flags = 0;  // 0x0800: the name is UTF-8
  std::uint16_t method = 0;
};
std::string make_raw_zip(const std::vector<RawZipEntry>& entries);

// The start of a stream whose header declares a dictionary of `dict_bytes`:
// ZIP's LZMA form (method 14), or an XZ stream with one LZMA2 block (the
// headers only, nothing decodable after them).
std::string zip_lzma_declaring(std::uint32_t dict_bytes);
std::string xz_declaring(std::uint32_t dict_bytes);
// The same for the stream's second block, after a first, real block of
// `first` (stored as it is when it does not compress).
std::string xz_second_block_declaring(const std::string& first, std::uint32_t dict_bytes);

// A small PDF-looking byte string.
std::string tiny_pdf(const std::string& tag);

}  // namespace kvr::test
