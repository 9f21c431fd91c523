#include "support/mail_archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace kvr::test {
namespace {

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
    archive_write_set_format_raw(a);
    if (filter == "gzip") archive_write_add_filter_gzip(a);
    if (filter == "xz") archive_write_add_filter_xz(a);
    if (filter == "bzip2") archive_write_add_filter_bzip2(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  std::string out;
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
    if (e.type == ArchiveEntry::Type::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace

std::string make_zip(const std::vector<ArchiveEntry>& entries, const std::string& password) {
  return write_archive(entries, true, password, "");
}

std::string make_tar(const std::vector<ArchiveEntry>& entries) { return write_archive(entries, false, "", ""); }

std::string make_compressed(const std::string& data, const std::string& filter) {
  return write_archive({{"data", data}}, false, "", filter);
}

std::string tiny_pdf(const std::string& tag) { return "%PDF-1.4\n%" + tag + "\n%%EOF\n"; }

}  // namespace kvr::test
