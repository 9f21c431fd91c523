/*
 * Returns test archives as byte strings built in four ways: libarchive's writer, the 7zz tool run
 * on a temporary directory, hand-written ZIP and RAR headers, and liblzma's header encoders. The
 * hand-written formats are assembled field by field from put, put_vint and crc_of, so each size
 * and offset must match the bytes actually appended. The liblzma helpers make streams that stop
 * after a header, to show a reader a dictionary size without any data behind it. No state is kept
 * between calls, and the failures that are checked throw std::runtime_error.
 */
#include "support/mail_archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvr::test {
namespace {

// Appends `v` as `bytes` little-endian bytes.
void put(std::string& out, std::uint64_t v, int bytes) {
  // Bytes above the given width are dropped: 0x0102 in 2 bytes gives 02 01, while 65536 in 2 bytes
  // gives 00 00.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

std::uint32_t crc_of(const std::string& bytes) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// RAR 5's variable-length integer: 7 bits a byte, low first, high bit "more".
void put_vint(std::string& out, std::uint64_t v) {
  // The loop runs at least once, so zero still takes one byte. 300 gives AC 02: the low seven bits
  // 0x2C with the high bit set, then the remaining 2.
  do {
    auto byte = static_cast<unsigned char>(v & 0x7F);
    v >>= 7;
    out.push_back(static_cast<char>(v != 0 ? byte | 0x80 : byte));
  } while (v != 0);
}

// `zip` takes precedence over `filter`, and without either the result is a tar. The password is
// used only for a ZIP.
std::string write_archive(const std::vector<ArchiveEntry>& entries, bool zip, const std::string& password,
                          const std::string& filter) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
    if (!password.empty()) {
      archive_write_set_options(a, "zip:encryption=zipcrypt");
      archive_write_set_passphrase(a, password.c_str());
    }
  } else if (!filter.empty()) {
    // The raw format writes an entry's data without any archive header, so the output is the bare
    // compressed stream of a single entry.
    archive_write_set_format_raw(a);
    if (filter == "gzip") archive_write_add_filter_gzip(a);
    if (filter == "xz") archive_write_add_filter_xz(a);
    if (filter == "bzip2") archive_write_add_filter_bzip2(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  std::string out;
  // libarchive writes into this fixed 64 MiB buffer and cannot grow it, so that is the ceiling for
  // an archive's size.
  out.resize(64 << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, 0644);
    switch (e.type) {
      case ArchiveEntry::Type::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size goes into the entry's header, so it has to be known before
        // archive_write_header.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Type::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case ArchiveEntry::Type::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case ArchiveEntry::Type::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
    }
    archive_write_header(a, en);
    // Only a file has a body. A link's `data` is its target, which the entry already carries.
    if (e.type == ArchiveEntry::Type::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  // `used` is final only after the close has flushed the filter and written the trailer, so the
  // trim comes last.
  out.resize(used);
  return out;
}

}  // namespace

std::string make_zip(const std::vector<ArchiveEntry>& entries, const std::string& password) {
  return write_archive(entries, true, password, "");
}

std::string make_tar(const std::vector<ArchiveEntry>& entries) { return write_archive(entries, false, "", ""); }

std::string make_compressed(const std::string& data, const std::string& filter) {
  // The entry name only satisfies the shared helper, as the raw format does not store it.
  return write_archive({{"data", data}}, false, "", filter);
}

std::string make_7z(const std::vector<std::pair<std::string, std::string>>& files, const std::string& options) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in place, so `templ` holds the real directory name afterwards.
  std::string templ = (fs::temp_directory_path() / "kvr-7z-XXXXXX").native();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const fs::path root = templ, src = root / "src", out = root / "made.7z";
  fs::create_directories(src);
  std::string names;
  for (const auto& [name, data] : files) {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before 7zz reads it.
    std::ofstream(src / name, std::ios::binary) << data;
    names += " '" + name + "'";
  }
  // Running inside src stores the names without a directory prefix, and the UTF-8 locale covers
  // non-ASCII names. `options` stays unquoted so that the shell splits it into separate switches.
  const std::string command =
      "cd '" + src.native() + "' && LC_ALL=C.UTF-8 7zz a -bd -y " + options + " '" + out.native() + "'" + names + " >/dev/null";
  const int rc = std::system(command.c_str());
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The directory is removed before the exit code is looked at, so a failed run leaves no files
  // behind either.
  fs::remove_all(root);
  if (rc != 0) throw std::runtime_error("7zz failed");
  return bytes.str();
}

// Local headers with their data go to `out` while the central directory grows in `cd`, to be
// appended at the end. For one entry "a" holding "hi", the local part is 30 + 1 + 2 = 33 bytes, so
// the directory starts at offset 33.
std::string make_raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out, cd;
  for (const auto& e : entries) {
    // The CRC and both sizes describe `data` as given. With a nonzero method that is the packed
    // payload, since nothing here decodes it.
    const auto crc = crc_of(e.data);
    // Taken before anything is appended, because the central directory must point at the start of
    // this local header.
    const std::size_t offset = out.size();
    std::string common;  // version needed, flags, method, time, date, crc, sizes, name length
    put(common, 20, 2);
    put(common, e.flags, 2);
    put(common, e.method, 2);
    put(common, 0, 4);
    put(common, crc, 4);
    put(common, e.data.size(), 4);
    put(common, e.data.size(), 4);
    put(common, e.name.size(), 2);
    put(out, 0x04034b50, 4);
    out += common;
    put(out, 0, 2);  // extra length
    out += e.name;
    out += e.data;
    put(cd, 0x02014b50, 4);
    put(cd, 20, 2);  // made by
    cd += common;
    put(cd, 0, 2 + 2 + 2 + 2 + 4);  // extra, comment, disk, internal and external attributes
    put(cd, offset, 4);
    cd += e.name;
  }
  const std::size_t cd_offset = out.size();
  out += cd;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, cd.size(), 4);
  put(out, cd_offset, 4);
  put(out, 0, 2);
  return out;
}

std::string make_rar(const std::vector<std::pair<std::string, std::string>>& files, int version, RarForm form) {
  std::string out;
  // The bytes of each file's data area: the last one's first half only when it is cut.
  auto written = [&](std::size_t i) -> std::string {
    // Half is rounded down: a cut "hello" writes "he". The headers below still give the full
    // length and the CRC of the whole content.
    const std::string& data = files[i].second;
    return form.cut_last && i + 1 == files.size() ? data.substr(0, data.size() / 2) : data;
  };
  // Without `volume` a cut file gets no continuation flag, so the archive simply ends short of its
  // declared data.
  const bool continued = form.cut_last && form.volume;  // the last file goes on in the next volume
  if (version == 4) {
    // Each block: CRC-16 (the low half of the CRC-32 of what follows it), type, flags, size.
    auto block = [&out](const std::string& from_type) {
      put(out, crc_of(from_type) & 0xFFFF, 2);
      out += from_type;
    };
    // The explicit length keeps the signature's trailing NUL, at which a plain C string would
    // stop.
    out.assign("Rar!\x1a\x07\x00", 7);
    std::string main("\x73", 1);  // archive block: volume, solid and first-volume flags, two reserved fields
    put(main, (form.volume ? 0x0101 : 0) | (form.solid ? 0x0008 : 0), 2);
    // A block's size includes its own CRC: 2 + 1 + 2 + 2 bytes of common fields and 6 reserved
    // make 13.
    put(main, 13, 2);
    put(main, 0, 6);
    block(main);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& [name, data] = files[i];
      const std::string part = written(i);
      const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      std::string file("\x74", 1);
      // Data follows; Unicode name; solid (after the first file); continued in the next volume.
      put(file, 0x8000 | (ascii ? 0 : 0x0200) | (form.solid && i > 0 ? 0x0010 : 0) |
                    (continued && i + 1 == files.size() ? 0x0002 : 0),
          2);
      // The fixed fields take 32 bytes with the CRC, so "a.txt" gives 37. The data area is not
      // counted here but through the packed size.
      put(file, 32 + name.size(), 2);
      put(file, part.size(), 4);  // packed size
      put(file, data.size(), 4);  // unpacked size
      put(file, 3, 1);            // made on Unix
      put(file, crc_of(data), 4);
      put(file, 0x00210000, 4);   // DOS time 1980-01-01
      put(file, 20, 1);           // version needed
      put(file, 0x30, 1);         // stored
      put(file, name.size(), 2);
      put(file, 0100644, 4);
      file += name;
      block(file);
      out += part;
    }
    std::string end("\x7b", 1);
    put(end, 0x4000 | (continued ? 0x0001 : 0), 2);  // more volumes follow
    put(end, 7, 2);
    block(end);
    return out;
  }
  // RAR 5: each header is CRC-32, size, then type, flags and its fields, all vints.
  auto header = [&out](const std::string& body) {
    // The size counts only the body after it, while the CRC covers the size bytes too. A file's
    // data is appended separately and is in neither.
    std::string sized;
    put_vint(sized, body.size());
    sized += body;
    put(out, crc_of(sized), 4);
    out += sized;
  };
  out.assign("Rar!\x1a\x07\x01\x00", 8);
  std::string main;
  // Main header, no header flags; archive flags: volume, solid.
  for (std::uint64_t v : {1, 0, (form.volume ? 0x0001 : 0) | (form.solid ? 0x0004 : 0)}) put_vint(main, v);
  // For a solid volume the body is 01 00 05, so the size written before it is 3.
  header(main);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [name, data] = files[i];
    const std::string part = written(i);
    // Numbers above 127 spread over several bytes here: the mode 0100644 (33188) becomes A4 83 02.
    std::string file;
    // File header with a data area (continued in the next volume), its size;
    // file flags: CRC-32 present; sizes and attributes.
    for (std::uint64_t v : {std::uint64_t{2}, std::uint64_t{continued && i + 1 == files.size() ? 0x0012u : 0x0002u},
                            part.size(), std::uint64_t{4}, data.size(), std::uint64_t{0100644}})
      put_vint(file, v);
    // The CRC is a fixed four-byte field amid the vints, which is why the fields are written in
    // two loops around it.
    put(file, crc_of(data), 4);
    // Stored (a stored file carries no solid flag of its own), Unix.
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, name.size()}) put_vint(file, v);
    file += name;
    header(file);
    out += part;
  }
  std::string end;
  for (std::uint64_t v : {5, 0, continued ? 1 : 0}) put_vint(end, v);  // not the last volume
  header(end);
  return out;
}

std::string zip_lzma_declaring(std::uint32_t dict_bytes) {
  std::string out("\x09\x14\x05\x00\x5d", 5);  // LZMA SDK 9.20, 5 property bytes, lc=3 lp=0 pb=2
  // Little-endian, so 16 MiB (0x01000000) becomes 00 00 00 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(dict_bytes >> (8 * i) & 0xFF));
  return out + std::string(16, '\0');
}

namespace {

// An XZ block header of one LZMA2 filter with `dict_bytes` of dictionary.
std::string xz_block_header(std::uint32_t dict_bytes) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  // Set after the preset, which fills in every option and would overwrite it. The size is only
  // declared: no encoder runs, so no such dictionary is allocated.
  options.dict_size = dict_bytes;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC32;
  // Unknown sizes are left out of the header, so it makes no claim about the data to follow.
  block.compressed_size = LZMA_VLI_UNKNOWN;
  block.uncompressed_size = LZMA_VLI_UNKNOWN;
  block.filters = filters;
  // This call also fills block.header_size, which both the buffer below and the encoder need.
  // LZMA2 stores the dictionary size in one byte, rounded up to 2^n or 2^n + 2^(n-1): 5 MiB is
  // declared as 6 MiB.
  if (lzma_block_header_size(&block) != LZMA_OK) throw std::runtime_error("xz block header size");
  std::string header(block.header_size, '\0');
  if (lzma_block_header_encode(&block, reinterpret_cast<std::uint8_t*>(header.data())) != LZMA_OK)
    throw std::runtime_error("xz block header");
  return header;
}

std::string xz_stream_header() {
  lzma_stream_flags flags{};
  flags.version = 0;
  // Block headers do not name their check type, so this must agree with the one set on the blocks.
  flags.check = LZMA_CHECK_CRC32;
  std::uint8_t stream_header[LZMA_STREAM_HEADER_SIZE];
  if (lzma_stream_header_encode(&flags, stream_header) != LZMA_OK) throw std::runtime_error("xz stream header");
  return std::string(reinterpret_cast<const char*>(stream_header), sizeof stream_header);
}

}  // namespace

std::string xz_second_block_declaring(const std::string& first, std::uint32_t dict_bytes) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC32;
  block.filters = filters;
  // The bound is the worst case for incompressible input. `pos` then tells how much was really
  // written.
  std::string out(lzma_block_buffer_bound(first.size()), '\0');
  std::size_t pos = 0;
  if (lzma_block_buffer_encode(&block, nullptr, reinterpret_cast<const std::uint8_t*>(first.data()), first.size(),
                               reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("xz block");
  out.resize(pos);
  // The encoded block already includes its header, padding and check, so the second header can
  // follow directly. A reader meets the declared size only after getting through the first block.
  return xz_stream_header() + out + xz_block_header(dict_bytes) + std::string(16, '\0');
}

std::string xz_declaring(std::uint32_t dict_bytes) {
  return xz_stream_header() + xz_block_header(dict_bytes) + std::string(16, '\0');
}

// The tag sits in a PDF comment line, so different tags give different bytes. There are no PDF
// objects.
std::string tiny_pdf(const std::string& tag) { return "%PDF-1.4\n%" + tag + "\n%%EOF\n"; }

}  // namespace kvr::test
