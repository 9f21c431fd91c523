// The archive ZIP form read back with libarchive and Python's zipfile, and
// the create/export commands through the dispatcher.
#include "archive/archive_files.h"
#include "archive/zip_writer.h"
#include "lib/legacy_tickets.h"
#include "support/command_db_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <ctime>

namespace kvr::archive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One archive member as libarchive reports it. The mode keeps the file type bits, so a directory
// (040755) can be told from a regular file (0100755).
struct ReadEntry {
  std::string name;
  std::string data;
  mode_t mode;
};

// Unpacks the whole archive into memory. Read problems are recorded as test failures by EXPECT and
// the entries gathered so far are still returned, so callers also check how many they got.
std::vector<ReadEntry> read_with_libarchive(const fs::path& zip) {
  // Names are UTF-8: read them in a UTF-8 locale, as a desktop session does.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<ReadEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e;
  // Anything but ARCHIVE_OK ends the loop, the end of the archive as well as a damaged header; the
  // caller's entry count tells the two apart.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ReadEntry r{archive_entry_pathname(e), "", archive_entry_mode(e)};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) r.data.append(buf, static_cast<std::size_t>(n));
    // The inner loop ends on 0 at the end of an entry and on a negative value when its data cannot
    // be read, so only the latter fails here.
    EXPECT_GE(n, 0) << archive_error_string(a);
    out.push_back(std::move(r));
  }
  archive_read_free(a);
  return out;
}

// zipfile's view of every entry: name, method, date_time, extra, attributes.
std::string python_zipinfo(const fs::path& zip) {
  // The path reaches the script as sys.argv[1] inside single quotes, so it must hold none itself.
  // testzip() reads each member against its CRC and returns None when all match; a failed assert
  // makes Python exit with an error, which the pclose check below catches. The upper 16 bits of
  // external_attr are the Unix mode, and bit 0 of the flags marks encryption.
  const std::string cmd =
      "/usr/bin/python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, len(i.extra), oct(i.external_attr>>16), "
      "i.create_system, i.create_version, len(i.comment), i.flag_bits & 1)\" '" +
      zip.string() + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0) << out;
  }
  return out;
}

TEST(ZipWriter, EntryFormReadsBackInBothReaders) {
  test::TempDir tmp;
  fs::create_directories(tmp / "src/sub/deeper");
  std::string big;
  // Each line is 14 or 15 bytes, so the text is about 298 KB: larger than the 4096-byte read
  // buffer, and repetitive enough (97 different lines) for the size check below to prove
  // compression.
  for (int i = 0; i < 20000; ++i) big += "票据 line " + std::to_string(i % 97) + "\n";
  test::write_text(tmp / "src/a.txt", "hello");
  test::write_text(tmp / "src/sub/票.json", big);
  test::write_text(tmp / "src/empty.bin", "");
  std::tm tm{};
  strptime("2025-03-01 08:15:31", "%Y-%m-%d %H:%M:%S", &tm);
  // The odd second is deliberate: ZIP's DOS timestamps count in steps of two seconds, so 31 is
  // stored as 15 and reads back as 30. timegm takes the text as UTC, and the entries are expected
  // to show that same hour.
  util::Clock::set(std::chrono::system_clock::from_time_t(timegm(&tm)));
  ASSERT_TRUE(zip_directory(tmp / "src", tmp / "out.zip"));
  util::Clock::set(std::nullopt);

  auto entries = read_with_libarchive(tmp / "out.zip");
  std::map<std::string, ReadEntry> by_name;
  for (auto& e : entries) by_name[e.name] = e;
  // Two files and sub/ at the top, then sub/deeper/ and the JSON file: directories get entries of
  // their own, even empty ones, while the packed root gets none.
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name["a.txt"].data, "hello");
  // Compared as a bool so that a mismatch prints the size instead of the whole text.
  EXPECT_TRUE(by_name["sub/票.json"].data == big) << by_name["sub/票.json"].data.size();
  EXPECT_EQ(by_name["empty.bin"].data, "");
  EXPECT_EQ(by_name["sub/"].mode, 040755u);
  EXPECT_EQ(by_name["sub/deeper/"].mode, 040755u);
  EXPECT_EQ(by_name["a.txt"].mode, 0100755u);
  EXPECT_LT(fs::file_size(tmp / "out.zip"), big.size() / 5);  // deflated

  const std::string info = python_zipinfo(tmp / "out.zip");
  // In print order: method 8 (deflate), the date, no extra field, the mode, creator system 3
  // (Unix), version 46 (4.6), no comment, not encrypted. The directory below differs by method 0,
  // stored.
  EXPECT_NE(info.find("a.txt 8 (2025, 3, 1, 8, 15, 30) 0 0o100755 3 46 0 0"), std::string::npos) << info;
  EXPECT_NE(info.find("sub/ 0 (2025, 3, 1, 8, 15, 30) 0 0o40755 3 46 0 0"), std::string::npos) << info;
  // zipfile decodes a name as UTF-8 only when the entry's UTF-8 flag is set, so finding the
  // Chinese name also proves the flag.
  EXPECT_NE(info.find("sub/票.json 8 (2025, 3, 1, 8, 15, 30) 0"), std::string::npos) << info;
}

TEST(ZipWriter, YearsOutsideTheDosRangeWrite1980) {
  test::TempDir tmp;
  std::tm tm{};
  strptime("1975-06-01 10:00:00", "%Y-%m-%d %H:%M:%S", &tm);
  auto z = ZipWriter::create(tmp / "old.zip", std::chrono::system_clock::from_time_t(timegm(&tm)));
  ASSERT_TRUE(z);
  ASSERT_TRUE(z->add_file("x", "y"));
  ASSERT_TRUE(z->finish());
  // DOS dates start in 1980. The whole stamp falls back to the first midnight of that year; the
  // month, day and hour of 1975 are not kept.
  EXPECT_NE(python_zipinfo(tmp / "old.zip").find("x 8 (1980, 1, 1, 0, 0, 0) 0"), std::string::npos);
}

TEST(ArchiveFiles, Rfc3339Fractions) {
  using namespace std::chrono;
  // Fractions are printed in groups of three digits, as few as hold the value: none for a whole
  // second, 3 for 123 ms, 6 for 123400 µs and 9 for 123456700 ns. Zeros within a group stay, hence
  // .123400.
  const auto base = sys_seconds(seconds(1740816930));  // 2025-03-01T08:15:30Z
  EXPECT_EQ(rfc3339_utc(base), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(123)), "2025-03-01T08:15:30.123+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(123400)), "2025-03-01T08:15:30.123400+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(123456700)), "2025-03-01T08:15:30.123456700+00:00");
}

class ArchiveCommands : public test::CommandDbTest {
 protected:
  fs::path data() const { return tmp_.path() / "data" / "com.brivok.kvr-desk"; }
  // Must run before a command that needs tickets; a test that skips it exercises the missing file.
  void write_tickets(const std::string& text) {
    fs::create_directories(data());
    test::write_text(data() / "tickets.json", text);
  }
};

TEST_F(ArchiveCommands, CreateReadBackAndExport) {
  std::vector<lib::Ticket> list(3);
  list[0].id = "t1", list[0].amount = 60, list[0].passenger_name = "甲";
  list[1].id = "t2", list[1].amount = 40, list[1].passenger_name = "乙";
  // t3 is never selected. Were it to leak into the archive, the count would be 3 and the total
  // 101.5 instead of 2 and 100.0.
  list[2].id = "t3", list[2].amount = 1.5, list[2].passenger_name = "丙";
  write_tickets(lib::serialize_tickets_json(list));
  EXPECT_EQ(call_text("create_archive", {{"ticketIds", json::array()}}), "ERR:没有要归档的票据");
  EXPECT_EQ(call_text("create_archive", {{"ticketIds", {"nope"}}}), "ERR:没有要归档的票据");
  // The refused calls may have made the archives folder but must leave nothing in it.
  EXPECT_FALSE(fs::exists(data() / "archives") && !fs::is_empty(data() / "archives"));

  // The ids come reversed and with t2 twice; the archive must still hold t1 then t2, once each.
  auto id = call("create_archive", {{"ticketIds", {"t2", "t1", "t2"}}});
  ASSERT_TRUE(id) << id.error();
  const std::string aid = id->get<std::string>();
  ASSERT_EQ(aid.size(), 36u);
  const fs::path folder = data() / "archives" / aid;
  const std::string tickets = test::read_text(folder / "tickets.json");
  EXPECT_LT(tickets.find("\"t1\""), tickets.find("\"t2\""));  // file order
  EXPECT_EQ(tickets.find("\"t3\""), std::string::npos);
  EXPECT_EQ(tickets, lib::serialize_tickets_json(std::vector<lib::Ticket>{list[0], list[1]}));
  const std::string meta = test::read_text(folder / "metadata.json");
  // The creation date's value changes from run to run, so the text is checked on both sides of it.
  EXPECT_EQ(meta.find("{\n  \"creation_date\": \""), 0u) << meta;
  EXPECT_NE(meta.find("\"format\": \"json\",\n  \"id\": \"" + aid + "\",\n  \"name\": \"票据归档\",\n  "
                      "\"ticket_count\": 2,\n  \"total_amount\": 100.0\n}"),
            std::string::npos)
      << meta;

  auto entries = read_with_libarchive(data() / "archives" / (aid + ".zip"));
  ASSERT_EQ(entries.size(), 2u);
  std::set<std::string> names;
  for (auto& e : entries) {
    names.insert(e.name);
    // Entry names carry no folder prefix, so each one resolves directly inside the unpacked
    // folder.
    EXPECT_EQ(e.data, test::read_text(folder / e.name));
  }
  EXPECT_EQ(names, (std::set<std::string>{"tickets.json", "metadata.json"}));

  const std::string dest = (tmp_.path() / "copy.zip").string();
  EXPECT_EQ(call_text("export_archive", {{"archivePath", aid}, {"exportDir", dest}}), "null");
  EXPECT_EQ(test::read_text(dest), test::read_text(data() / "archives" / (aid + ".zip")));
  // A file already at the destination is replaced, not kept or appended to.
  test::write_text(dest, "old");
  EXPECT_EQ(call_text("export_archive", {{"archivePath", aid}, {"exportDir", dest}}), "null");
  EXPECT_EQ(test::read_text(dest), test::read_text(data() / "archives" / (aid + ".zip")));

  // The id is one path component: anything else is no archive.
  test::write_text(tmp_.path() / "outside.zip", "secret");
  // Several of these would reach something real if joined blindly: three levels above archives is
  // the temporary folder, where outside.zip exists, "a/../" folds back to the valid archive, and a
  // C call would stop at the NUL.
  for (std::string bad : {aid + ".zip", std::string("../../../outside"), (tmp_.path() / "outside").string(),
                          std::string(".."), std::string("a/../") + aid, aid + std::string(1, '\0')}) {
    EXPECT_EQ(call_text("export_archive", {{"archivePath", bad}, {"exportDir", dest + "2"}}),
              "ERR:导出归档失败: 归档文件不存在")
        << bad;
  }
  EXPECT_FALSE(fs::exists(dest + "2"));
  // Despite its name, exportDir is the path of the file to write, so an existing folder is an
  // error.
  auto into_folder = call("export_archive", {{"archivePath", aid}, {"exportDir", tmp_.path().string()}});
  ASSERT_FALSE(into_folder);
  EXPECT_EQ(into_folder.error().rfind("导出归档失败: ", 0), 0u);
}

TEST_F(ArchiveCommands, MissingOrBrokenTicketList) {
  // No tickets.json exists yet: that counts as an empty list, whereas a file that cannot be parsed
  // is reported as such.
  EXPECT_EQ(call_text("create_archive", {{"ticketIds", {"t1"}}}), "ERR:没有要归档的票据");
  write_tickets("{not json");
  EXPECT_EQ(call_text("create_archive", {{"ticketIds", {"t1"}}}).rfind("ERR:解析票据数据失败: ", 0), 0u);
}

}  // namespace
}  // namespace kvr::archive
