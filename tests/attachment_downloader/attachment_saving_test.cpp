#include "attachment_downloader/archive_extract.h"
#include "attachment_downloader/attachment_saving.h"

#include "support/mail_archives.h"
#include "support/small_file_system.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace kvr::attachment_downloader {
namespace {

namespace fs = std::filesystem;
using email::EmailType;
using test::ArchiveEntry;
using test::tiny_pdf;

// Bytes that do not compress, the same on every run.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).native());
  std::sort(out.begin(), out.end());
  return out;
}

class SavingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kvr-save-XXXXXX").native();
    root_ = ::mkdtemp(t.data());
    dir_ = root_ / "attachments";
    fs::create_directories(dir_);
    set_unpack_limits({});
  }
  void TearDown() override {
    set_unpack_limits({});
    fs::remove_all(root_);
  }
  AttachmentToSave att(std::string name, std::string data, std::uint64_t index = 0) {
    AttachmentToSave a;
    a.filename = std::move(name);
    a.data = std::move(data);
    a.size = a.data.size();
    a.mail_date = "2024-03-05";
    a.index = index;
    a.email_type = EmailType::TrainTicket;
    return a;
  }
  // Every file already there counts as the mail's own (saving the same mail again).
  AttachmentDownloadResult save(AttachmentToSave a, const std::string& id = "7") {
    auto r = save_attachment_and_extract({std::move(a)}, dir_, id, [](const fs::path&) { return FileKeeper::ThisMail; });
    return r.at(0);
  }
  fs::path root_, dir_;
};

// A file with bytes in it is never replaced, not even the mail's own: other
// bytes take the next "-N" name.
TEST_F(SavingTest, PdfIsSavedAndOtherBytesNeverReplaceIt) {
  auto first = save(att("票.pdf", tiny_pdf("one")));
  ASSERT_TRUE(first.success) << first.error_message.value_or("");
  EXPECT_EQ(first.original_path, dir_ / "20240305-火车票-7-0.pdf");
  EXPECT_EQ(first.extracted_files, std::vector<fs::path>{first.original_path});
  auto again = save(att("票.pdf", tiny_pdf("two")));
  EXPECT_EQ(again.original_path, dir_ / "20240305-火车票-7-0-1.pdf");
  EXPECT_EQ(read_file(first.original_path), tiny_pdf("one"));
  EXPECT_EQ(read_file(again.original_path), tiny_pdf("two"));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"20240305-火车票-7-0-1.pdf", "20240305-火车票-7-0.pdf"}));
  auto json = to_json(first);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"({"email_id":"7","attachment_name":"票.pdf","original_path":")" +
                              first.original_path.native() + R"(","extracted_files":[")" +
                              first.original_path.native() + R"("],"success":true,"error_message":null})");
}

// On a full disk (a real small file system) nothing is left at a real name:
// no file cut short, no empty file, no private copy, and the files already
// there stay as they were. Once there is room, the attachments take their
// own names, an empty file nobody keeps included.
TEST_F(SavingTest, AFullDiskLeavesNoFileCutShortAndReplacesNothing) {
  KVR_NEED_SMALL_FILE_SYSTEM(small, dir_, 512 * 1024);
  const std::string p = "20240305-火车票-7-";
  const std::string big = random_bytes(96 * 1024);
  // Inflates to far more than is free, from a small archive.
  const std::string bomb = test::make_zip({{"a.pdf", tiny_pdf("a") + std::string(256 * 1024, '\0')}});
  std::ofstream(dir_ / (p + "0.pdf"), std::ios::binary) << "";  // what a cut-short write left
  std::ofstream(dir_ / (p + "3.pdf"), std::ios::binary) << tiny_pdf("kept");
  const FileKeeperOf nobody = [](const fs::path&) { return FileKeeper::Nobody; };
  const std::vector<AttachmentToSave> mail = {att("a.pdf", big, 0), att("z.zip", bomb, 1), att("c.pdf", big, 3)};
  ASSERT_TRUE(small.fill(32 * 1024));
  const auto before = names_in(dir_);
  for (const auto& r : save_attachment_and_extract(mail, dir_, "7", nobody)) {
    EXPECT_FALSE(r.success) << r.attachment_name;
    EXPECT_TRUE(r.write_failed) << r.attachment_name;
    EXPECT_NE(r.error_message.value_or("").find("No space left on device (os error 28)"), std::string::npos)
        << r.attachment_name << ": " << r.error_message.value_or("");
  }
  EXPECT_EQ(names_in(dir_), before);
  EXPECT_EQ(read_file(dir_ / (p + "0.pdf")), "");
  EXPECT_EQ(read_file(dir_ / (p + "3.pdf")), tiny_pdf("kept"));

  small.free_space();
  std::vector<std::string> got;
  for (const auto& r : save_attachment_and_extract(mail, dir_, "7", nobody)) {
    EXPECT_TRUE(r.success && !r.write_failed) << r.attachment_name << ": " << r.error_message.value_or("");
    for (const auto& f : r.extracted_files) got.push_back(f.filename().native());
  }
  EXPECT_EQ(got, (std::vector<std::string>{p + "0.pdf", p + "101.pdf", p + "3-1.pdf"}));
  EXPECT_EQ(read_file(dir_ / (p + "0.pdf")), big);
  EXPECT_EQ(read_file(dir_ / (p + "3.pdf")), tiny_pdf("kept"));
  for (const auto& name : names_in(dir_)) EXPECT_FALSE(name.starts_with(".")) << name;
}

// The private files a killed save left go at the next run, at once when
// their writer is gone; anything else of a like name, a file a running
// process may still be saving and a file a ticket keeps stay.
TEST_F(SavingTest, StalePrivateFilesOfAKilledSaveGoAndNothingElse) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(3);
  auto file = [&](const std::string& name, bool stale) {
    std::ofstream(dir_ / name) << "x";
    if (stale) fs::last_write_time(dir_ / name, old);
  };
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = fmt::format(".download-{}-", gone);
  const std::string live = fmt::format(".download-{}-", ::getpid());
  file(".download-Ab3xY9", true);     // left by a killed save: goes
  file(".download-Qw8Er2", false);    // being saved now
  file(dead + "Zx81Qp", false);       // its writer was killed a moment ago: goes
  file(live + "Zx81Qp", false);       // this process may be saving it
  file(live + "Old111", true);        // no save takes hours: goes
  file(dead + "Zx81Q", false);        // not the pattern
  file(".download-Kept01", true);     // a ticket keeps it
  file(".download-abc", true);        // not the pattern
  file(".download-Ab3xY9z", true);    // not the pattern
  file(".download-Ab3-Y9", true);     // not the pattern
  file("20240305-火车票-7-0.pdf", true);
  fs::create_directory(dir_ / ".download-Dir001");
  fs::create_symlink(dir_ / "20240305-火车票-7-0.pdf", dir_ / ".download-Link01");
  const auto removed = remove_stale_fresh_files(dir_, std::chrono::hours(1), [&](const fs::path& f) {
    return f.filename() != ".download-Kept01";
  });
  EXPECT_EQ(removed, 3u);
  EXPECT_TRUE(fs::is_symlink(dir_ / ".download-Link01"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().native());
  std::vector<std::string> expected{".download-Ab3-Y9", ".download-Ab3xY9z", ".download-Dir001", ".download-Kept01",
                                    ".download-Link01", ".download-Qw8Er2", ".download-abc", dead + "Zx81Q",
                                    live + "Zx81Qp", "20240305-火车票-7-0.pdf"};
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(SavingTest, ZipIsUnpackedRenamedAndRemovedWithItsOfdFiles) {
  std::string zip = test::make_zip({{"a.pdf", tiny_pdf("a")},
                                    {"b.ofd", "ofd"},
                                    {"docs/", "", ArchiveEntry::Type::Dir},
                                    {"docs/c.pdf", tiny_pdf("c")},
                                    {".DS_Store", "x"},
                                    {"x/__MACOSX/y.pdf", tiny_pdf("y")}});
  auto r = save(att("行程单.ZIP", zip, 2));
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  EXPECT_EQ(r.original_path, dir_ / "20240305-火车票-7-2.zip");
  EXPECT_EQ(r.extracted_files,
            (std::vector<fs::path>{dir_ / "20240305-火车票-7-201.pdf", dir_ / "20240305-火车票-7-202.pdf"}));
  EXPECT_EQ(read_file(r.extracted_files[1]), tiny_pdf("c"));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"20240305-火车票-7-201.pdf", "20240305-火车票-7-202.pdf"}));
}

TEST_F(SavingTest, HostileArchivesWriteNothingOutsideAndKeepOnlyRegularFiles) {
  std::string zip = test::make_zip({{"../evil.pdf", tiny_pdf("evil")},
                                    {"/abs.pdf", tiny_pdf("abs")},
                                    {"C:/drive.pdf", tiny_pdf("drive")},
                                    {"a/../../b.pdf", tiny_pdf("b")},
                                    {"link.pdf", "/etc/passwd", ArchiveEntry::Type::Symlink},
                                    {"ok.pdf", tiny_pdf("ok")}});
  auto r = save(att("x.zip", zip));
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  EXPECT_EQ(r.extracted_files, std::vector<fs::path>{dir_ / "20240305-火车票-7-1.pdf"});
  // What was left out reaches the result, for the scan log ("../evil.pdf" is a hidden name: passed over silently).
  EXPECT_EQ(r.left_out, (std::vector<std::string>{"跳过可疑路径: /abs.pdf", "跳过可疑路径: C:/drive.pdf",
                                                  "跳过可疑路径: a/../../b.pdf", "跳过非普通文件: link.pdf"}));
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"attachments", "attachments/20240305-火车票-7-1.pdf"}));

  // A TAR whose symbolic link would lead a later entry out of the folder.
  std::string tar = test::make_tar({{"d", root_.native(), ArchiveEntry::Type::Symlink},
                                    {"d/escaped.pdf", tiny_pdf("esc")},
                                    {"h.pdf", "ok.pdf", ArchiveEntry::Type::Hardlink},
                                    {"/etc/../t.pdf", tiny_pdf("t")},
                                    {"/abs/t2.pdf", tiny_pdf("t2")}});
  auto t = save(att("y.tar", tar, 1));
  EXPECT_FALSE(fs::exists(root_ / "escaped.pdf"));
  ASSERT_TRUE(t.success) << t.error_message.value_or("");
  // The link is dropped, so "d/escaped.pdf" stays inside; the root of "/abs/t2.pdf" is dropped.
  EXPECT_EQ(t.extracted_files,
            (std::vector<fs::path>{dir_ / "20240305-火车票-7-101.pdf", dir_ / "20240305-火车票-7-102.pdf"}));
  EXPECT_EQ(read_file(t.extracted_files[1]), tiny_pdf("t2"));
}

TEST_F(SavingTest, BombsAndBrokenArchivesFailWithTheirTexts) {
  set_unpack_limits({.max_entries = 5});
  std::vector<ArchiveEntry> many;
  for (int i = 0; i < 6; ++i) many.push_back({std::to_string(i) + ".pdf", "x"});
  auto crowd = save(att("many.zip", test::make_zip(many)));
  EXPECT_EQ(crowd.error_message.value_or("").rfind("解压失败: 读取ZIP文件失败: 条目数超过上限", 0), 0u);
  set_unpack_limits({});

  auto locked = save(att("locked.zip", test::make_zip({{"a.pdf", tiny_pdf("a")}}, "secret")));
  EXPECT_EQ(locked.error_message.value_or("").rfind("解压失败: 读取ZIP条目失败: ", 0), 0u)
      << locked.error_message.value_or("");
  auto junk = save(att("junk.zip", "not a zip at all"));
  EXPECT_EQ(junk.error_message.value_or("").rfind("解压失败: 读取ZIP文件失败: ", 0), 0u);
  EXPECT_TRUE(fs::exists(junk.original_path));  // a failed archive stays under its generated name
  auto odd = extract_archive(dir_ / "a.tgz", dir_);
  EXPECT_EQ(odd.error(), "不支持的压缩格式: tgz");
  EXPECT_EQ(extract_archive(dir_ / ".zip", dir_).error(), "不支持的压缩格式: ");
  // No private folder is left behind.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().filename().native().rfind(".unpack-", 0), 0u);
}

// Unpacks `bytes` saved as `name` and answers the unpacked files' names
// relative to the private folder, or "ERR:" and the error text.
std::vector<std::string> unpacked_names(const fs::path& dir, const std::string& name, const std::string& bytes) {
  std::ofstream(dir / name, std::ios::binary) << bytes;
  auto r = extract_archive(dir / name, dir);
  if (!r) return {"ERR:" + r.error()};
  std::vector<std::string> out;
  for (const auto& f : r->files) out.push_back(fs::relative(f, r->folder).native());
  fs::remove_all(r->folder);
  return out;
}

TEST_F(SavingTest, EntryNamesReadAlikeInEveryLocale) {
  const std::string gbk = "\xd6\xd0\xce\xc4\xb7\xa2\xc6\xb1.pdf";  // 中文发票.pdf in GBK
  std::setlocale(LC_ALL, "C.UTF-8");  // so the fixture writers take the Chinese names
  struct Case {
    const char* what;
    std::string file, bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"UTF-8 flagged", "a.zip", test::make_raw_zip({{"中文发票.pdf", tiny_pdf("u"), 0x0800}}), {"中文发票.pdf"}},
      // Unflagged: UTF-8 when valid, else GB18030 when wholly so, else code page 437.
      {"GBK unflagged", "b.zip", test::make_raw_zip({{gbk, tiny_pdf("g")}, {"\xd0\xd0\xb3\xcc\xb5\xa5/" + gbk, tiny_pdf("h")}}),
       {"中文发票.pdf", "行程单/中文发票.pdf"}},
      {"UTF-8 unflagged", "b8.zip", test::make_raw_zip({{"酒店水单.pdf", tiny_pdf("u")}}), {"酒店水单.pdf"}},
      {"code page 437", "b4.zip", test::make_raw_zip({{"caf\x82.pdf", tiny_pdf("c")}}), {"café.pdf"}},
      {"ASCII", "c.zip", test::make_raw_zip({{"docs/plain.pdf", tiny_pdf("a")}}), {"docs/plain.pdf"}},
      {"ZIP writer", "d.zip", test::make_zip({{"行程单/滴滴.pdf", tiny_pdf("w")}}), {"行程单/滴滴.pdf"}},
      {"TAR", "e.tar", test::make_tar({{"酒店水单.pdf", tiny_pdf("t")}}), {"酒店水单.pdf"}},
      {"7z", "f.7z", test::make_7z({{"机票行程单.pdf", tiny_pdf("7")}}), {"机票行程单.pdf"}},
      {"RAR 4", "r4.rar", test::make_rar({{"a.pdf", tiny_pdf("a")}, {"行程单/滴滴.pdf", tiny_pdf("r")}}),
       {"a.pdf", "行程单/滴滴.pdf"}},
      {"RAR 5", "r5.rar", test::make_rar({{"a.pdf", tiny_pdf("a")}, {"行程单/滴滴.pdf", tiny_pdf("r")}}, 5),
       {"a.pdf", "行程单/滴滴.pdf"}},
      // A name flagged UTF-8 that is not keeps its entry, the bad bytes replaced.
      {"broken UTF-8", "g.zip",
       test::make_raw_zip({{"good.pdf", tiny_pdf("g"), 0x0800}, {"a\xff" "b.pdf", tiny_pdf("x"), 0x0800}}),
       {"good.pdf", "a\uFFFDb.pdf"}},
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    for (const auto& c : cases) EXPECT_EQ(unpacked_names(dir_, c.file, c.bytes), c.names) << c.what << " in " << locale;
  }
  std::setlocale(LC_ALL, "C");
}

TEST_F(SavingTest, BombsStopAtTheirCapsWhileUnpacking) {
  set_unpack_limits({.max_file_bytes = 1 << 20, .max_total_bytes = 3 << 20});
  const std::string zeros(4 << 20, '\0');
  const std::string most(900 << 10, 'x');
  const std::string lzma_zip = test::make_raw_zip({{"a.pdf", test::zip_lzma_declaring(0xCCCCCCCC), 0, 14}});
  // libarchive takes the method from the local header, and finds a central
  // directory that sits after where the end record says it starts.
  std::string local_lzma = test::make_raw_zip({{"a.pdf", test::zip_lzma_declaring(0xCCCCCCCC), 0, 0}});
  local_lzma[8] = 14;
  // A plain end record pointing nowhere, and a ZIP64 one pointing at the directory.
  auto put = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  std::string zip64_lzma = lzma_zip.substr(0, lzma_zip.size() - 22);
  const std::uint64_t cd_offset = static_cast<unsigned char>(lzma_zip[lzma_zip.size() - 6]);
  const std::uint64_t record_at = zip64_lzma.size();
  for (auto [v, n] : std::initializer_list<std::pair<std::uint64_t, int>>{
           {0x06064b50, 4}, {44, 8}, {45, 2}, {45, 2}, {0, 4}, {0, 4}, {1, 8}, {1, 8},
           {record_at - cd_offset, 8}, {cd_offset, 8}, {0x07064b50, 4}, {0, 4}, {record_at, 8}, {1, 4},
           {0x06054b50, 4}, {0, 4}, {1, 2}, {1, 2}, {0, 4}, {record_at, 4}, {0, 2}})
    put(zip64_lzma, v, n);
  // Data put before the archive, and a harmless directory record where the
  // end record's offset points; libarchive starts at the end record less
  // the directory's size.
  const std::size_t prefix = 4096, local_size = cd_offset;
  std::string decoy_record;
  for (auto [v, n] : std::initializer_list<std::pair<std::uint64_t, int>>{
           {0x02014b50, 4}, {20, 2}, {20, 2}, {0, 2}, {0, 2}, {0, 4}, {0, 4}, {0, 4}, {0, 4}, {5, 2}, {0, 2},
           {0, 2}, {0, 2}, {0, 2}, {0, 4}, {0x7FFFFFF0, 4}})
    put(decoy_record, v, n);
  decoy_record += "d.pdf";
  std::string decoy_directory = std::string(prefix, 'j') + lzma_zip.substr(0, local_size) + decoy_record +
                                lzma_zip.substr(local_size, lzma_zip.size() - 22 - local_size);
  for (auto [v, n] : std::initializer_list<std::pair<std::uint64_t, int>>{
           {0x06054b50, 4}, {0, 4}, {1, 2}, {1, 2}, {lzma_zip.size() - 22 - local_size, 4},
           {local_size + decoy_record.size(), 4}, {0, 2}})
    put(decoy_directory, v, n);
  struct Case {
    const char* what;
    std::string file, bytes, error;  // the error's start; a memory error also names the limit
  } cases[] = {
      // Dictionaries are refused before any memory is asked for.
      {"ZIP LZMA", "l.zip", lzma_zip, "读取ZIP条目失败: 解压所需内存超过上限（需要 "},
      {"ZIP LZMA, local method only", "m.zip", local_lzma, "读取ZIP条目失败: 解压所需内存超过上限（需要 "},
      {"ZIP LZMA through ZIP64", "q.zip", zip64_lzma, "读取ZIP条目失败: 解压所需内存超过上限（需要 "},
      {"ZIP LZMA after a prefix", "p.zip", std::string(100, 'j') + lzma_zip,
       "读取ZIP条目失败: 解压所需内存超过上限（需要 "},
      {"ZIP XZ", "x.zip", test::make_raw_zip({{"a.pdf", test::xz_declaring(3u << 30), 0, 95}}),
       "读取ZIP条目失败: 解压所需内存超过上限（需要 "},
      // Each block declares its own: the second one, past 8 KiB of stored bytes.
      {"ZIP XZ second block", "z.zip",
       test::make_raw_zip({{"a.pdf", test::xz_second_block_declaring(random_bytes(8 << 10), 3u << 30), 0, 95}}),
       "读取ZIP条目失败: 解压所需内存超过上限（需要 "},
      {"XZ stream", "x.pdf.xz", test::xz_declaring(3u << 30),
       "解压XZ文件失败: 解压所需内存超过上限（需要 "},
      // libarchive reads on into every stream of the file.
      {"XZ second stream", "y.pdf.xz", test::make_compressed(tiny_pdf("x"), "xz") + test::xz_declaring(3u << 30),
       "解压XZ文件失败: 解压所需内存超过上限（需要 "},
      {"ZIP LZMA behind a decoy directory", "d.zip", decoy_directory, "读取ZIP条目失败: 解压所需内存超过上限（需要 "},
  };
  for (const auto& c : cases) {
    auto got = unpacked_names(dir_, c.file, c.bytes);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].rfind("ERR:" + c.error, 0), 0u) << c.what << ": " << got[0];
    if (c.error.ends_with("需要 ")) {
      EXPECT_TRUE(got[0].ends_with("字节，上限 134217728 字节）")) << got[0];
    }
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.is_directory()) << c.what << " left " << e.path();
  }
  // Within the caps the same kinds unpack.
  EXPECT_EQ(unpacked_names(dir_, "ok.7z", test::make_7z({{"a.pdf", most}})), std::vector<std::string>{"a.pdf"});
  for (const char* method : {"LZMA", "XZ"})
    EXPECT_EQ(unpacked_names(dir_, "ok.zip", test::make_7z({{"a.pdf", most}}, std::string("-tzip -mm=") + method)),
              std::vector<std::string>{"a.pdf"})
        << method;
  EXPECT_EQ(unpacked_names(dir_, "ok.pdf.xz", test::make_compressed(most, "xz")), std::vector<std::string>{"ok.pdf"});
}

TEST_F(SavingTest, OversizedEntriesAreSkippedAndTheTotalCapKeepsWhatCameBefore) {
  set_unpack_limits({.max_file_bytes = 1 << 20, .max_total_bytes = 3 << 20});
  const std::string zeros(4 << 20, '\0');
  const std::string most(900 << 10, 'x');
  const std::string small = tiny_pdf("s");
  struct Case {
    const char* what;
    std::string file, bytes;
    std::vector<std::string> names;
    std::string line;  // written on standard error
  } cases[] = {
      {"ZIP file", "z.zip", test::make_zip({{"a.pdf", small}, {"zeros.pdf", zeros}, {"b.pdf", small}}),
       {"a.pdf", "b.pdf"}, "跳过过大的文件: zeros.pdf（4194304 字节，超过单个文件上限 1048576 字节）"},
      {"7z file", "z.7z", test::make_7z({{"a.pdf", small}, {"zeros.pdf", zeros}}), {"a.pdf"},
       "跳过过大的文件: zeros.pdf（4194304 字节，超过单个文件上限 1048576 字节）"},
      {"RAR file", "z.rar", test::make_rar({{"a.pdf", small}, {"zeros.pdf", zeros}, {"b.pdf", small}}),
       {"a.pdf", "b.pdf"}, "跳过过大的文件: zeros.pdf（4194304 字节，超过单个文件上限 1048576 字节）"},
      // A stream declares no size: it is found out while writing.
      {"gzip stream", "z.pdf.gz", test::make_compressed(zeros, "gzip"), {},
       "跳过过大的文件: z.pdf（超过单个文件上限 1048576 字节）"},
      {"ZIP total", "t.zip", test::make_zip({{"1.pdf", most}, {"2.pdf", most}, {"3.pdf", most}, {"4.pdf", most}, {"5.pdf", small}}),
       {"1.pdf", "2.pdf", "3.pdf"}, "解压后的内容超过上限（3145728 字节），其余条目未解压: 4.pdf"},
      {"RAR total", "t.rar", test::make_rar({{"1.pdf", most}, {"2.pdf", most}, {"3.pdf", most}, {"4.pdf", most}}, 5),
       {"1.pdf", "2.pdf", "3.pdf"}, "解压后的内容超过上限（3145728 字节），其余条目未解压: 4.pdf"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto got = unpacked_names(dir_, c.file, c.bytes);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.names) << c.what;
    EXPECT_NE(said.find(c.line + "\n"), std::string::npos) << c.what << ": " << said;
  }
}

TEST_F(SavingTest, SingleStreamsKeepTheirInnerName) {
  struct Case {
    const char* name;
    const char* filter;
    const char* ext;
  } cases[] = {{"invoice.tar.gz", "gzip", "tar"}, {"r.pdf.xz", "xz", "pdf"}, {"r.pdf.bz2", "bzip2", "pdf"}};
  std::uint64_t i = 0;
  for (const auto& c : cases) {
    auto r = save(att(c.name, test::make_compressed(tiny_pdf(c.filter), c.filter), i));
    ASSERT_TRUE(r.success) << c.name << ": " << r.error_message.value_or("");
    ASSERT_EQ(r.extracted_files.size(), 1u);
    EXPECT_EQ(r.extracted_files[0], dir_ / ("20240305-火车票-7-" + std::to_string(i * 100 + 1) + "." + c.ext));
    EXPECT_EQ(read_file(r.extracted_files[0]), tiny_pdf(c.filter));
    ++i;
  }
}

// A file already lying at one of the mail's names is replaced only when it
// is empty and no ticket keeps it (what a write cut short left); any other
// (the mail's own with bytes in it, another mail's, one nobody can vouch
// for) keeps its place, and a file the run wrote itself is never replaced:
// the newcomer takes the first "-N" name free in that sense.
TEST_F(SavingTest, ARunTakesOnlyAnEmptyFileNobodyKeepsAndNeverWhatItWrote) {
  auto mail = [&](const std::string& tag) {
    // The ZIP's first file takes the name of the mail's next attachment.
    return std::vector<AttachmentToSave>{
        att("z.zip", test::make_raw_zip({{"a.pdf", tiny_pdf("a" + tag)}, {"b.pdf", tiny_pdf("b" + tag)}}), 0),
        att("later.pdf", tiny_pdf("later" + tag), 1)};
  };
  const std::string p = "20240305-火车票-8-";
  std::ofstream(dir_ / (p + "1.pdf")) << "";  // cut short by a full disk
  std::ofstream(dir_ / (p + "2.pdf")) << "another mail's";
  std::ofstream(dir_ / (p + "0.zip")) << "the mail's own, saved before";
  const FileKeeperOf mail_8 = [&](const fs::path& f) {
    if (f.filename() == p + "1.pdf") return FileKeeper::Nobody;
    return f.filename() == p + "0.zip" ? FileKeeper::ThisMail : FileKeeper::OtherMail;
  };
  struct Save {
    const char* tag;
    FileKeeperOf same_mail;
    std::vector<std::string> files;
  } saves[] = {
      // The ZIP's first file takes the empty file's place; its second keeps
      // away from another mail's file; the next attachment's name (1) was
      // written.
      {"first", mail_8, {p + "1.pdf", p + "2-1.pdf", p + "1-1.pdf"}},
      // The same id's mail of another server, in the same run.
      {"other", {}, {p + "1-2.pdf", p + "2-2.pdf", p + "1-3.pdf"}},
  };
  FilesWritten written;
  for (const auto& save : saves) {
    std::vector<std::string> got;
    for (const auto& r : save_attachment_and_extract(mail(save.tag), dir_, "8", written, save.same_mail)) {
      EXPECT_TRUE(r.success) << r.error_message.value_or("");
      for (const auto& f : r.extracted_files) got.push_back(f.filename().native());
    }
    EXPECT_EQ(got, save.files) << save.tag;
  }
  EXPECT_EQ(read_file(dir_ / (p + "1.pdf")), tiny_pdf("afirst"));
  EXPECT_EQ(read_file(dir_ / (p + "2.pdf")), "another mail's");
  EXPECT_EQ(read_file(dir_ / (p + "0.zip")), "the mail's own, saved before");
  EXPECT_EQ(read_file(dir_ / (p + "1-3.pdf")), tiny_pdf("laterother"));
  // A call of its own, with nobody vouching for the files there, replaces none.
  std::vector<std::string> alone;
  for (const auto& r : save_attachment_and_extract(mail("alone"), dir_, "8"))
    for (const auto& f : r.extracted_files) alone.push_back(f.filename().native());
  EXPECT_EQ(alone, (std::vector<std::string>{p + "1-4.pdf", p + "2-3.pdf", p + "1-5.pdf"}));
  EXPECT_EQ(read_file(dir_ / (p + "1.pdf")), tiny_pdf("afirst"));
}

// Saving the same bytes again under the mail's name takes the file that
// already holds them, as long as no other mail's ticket keeps it; other
// bytes, another mail's file and a file this run wrote keep taking free names.
TEST_F(SavingTest, TheSameBytesAreSavedOntoTheFileThatHoldsThemAndNothingElseIsTaken) {
  const std::string p = "20240305-火车票-9-";
  const std::string pdf = tiny_pdf("same"), other = tiny_pdf("sane");  // the same size
  const std::string zip = test::make_raw_zip({{"a.pdf", pdf}, {"note.txt", "note"}});
  struct Case {
    const char* what;
    std::map<std::string, std::pair<std::string, FileKeeper>> before;  // name -> bytes, keeper
    std::vector<AttachmentToSave> mail;
    std::vector<std::string> saved;
  } cases[] = {
      {"a file nobody keeps, left by an earlier save", {{p + "0.pdf", {pdf, FileKeeper::Nobody}}}, {att("a.pdf", pdf)},
       {p + "0.pdf"}},
      {"the mail's own ticket file", {{p + "0.pdf", {pdf, FileKeeper::ThisMail}}}, {att("a.pdf", pdf)}, {p + "0.pdf"}},
      {"one of the name's -N forms",
       {{p + "0.pdf", {other, FileKeeper::OtherMail}}, {p + "0-1.pdf", {other, FileKeeper::Nobody}},
        {p + "0-2.pdf", {pdf, FileKeeper::Nobody}}},
       {att("a.pdf", pdf)},
       {p + "0-2.pdf"}},
      {"other bytes of the same size", {{p + "0.pdf", {other, FileKeeper::Nobody}}}, {att("a.pdf", pdf)},
       {p + "0-1.pdf"}},
      {"another mail's ticket file", {{p + "0.pdf", {pdf, FileKeeper::OtherMail}}}, {att("a.pdf", pdf)},
       {p + "0-1.pdf"}},
      {"unpacked files", {{p + "1.pdf", {pdf, FileKeeper::Nobody}}, {p + "2.txt", {"note", FileKeeper::Nobody}}},
       {att("z.zip", zip)},
       {p + "1.pdf", p + "2.txt"}},
      {"two attachments of the same bytes in one save", {}, {att("a.pdf", pdf, 0), att("b.pdf", pdf, 0)},
       {p + "0.pdf", p + "0-1.pdf"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [name, content] : c.before) std::ofstream(dir_ / name, std::ios::binary) << content.first;
    const FileKeeperOf keeper = [&](const fs::path& f) {
      auto it = c.before.find(f.filename().native());
      return it == c.before.end() ? FileKeeper::Nobody : it->second.second;
    };
    std::vector<std::string> got;
    for (const auto& r : save_attachment_and_extract(c.mail, dir_, "9", keeper)) {
      EXPECT_TRUE(r.success) << c.what << ": " << r.error_message.value_or("");
      for (const auto& f : r.extracted_files) got.push_back(f.filename().native());
    }
    EXPECT_EQ(got, c.saved) << c.what;
    for (const auto& [name, content] : c.before)
      EXPECT_EQ(read_file(dir_ / name), content.first) << c.what << ": " << name;
    EXPECT_EQ(names_in(dir_).size(), c.before.size() + c.saved.size() -
                                         std::count_if(c.saved.begin(), c.saved.end(),
                                                       [&](const std::string& n) { return c.before.contains(n); }))
        << c.what;
  }
}

TEST_F(SavingTest, SevenZipAndRarArchivesUnpack) {
  // 7z with the real tool.
  fs::path src = root_ / "src";
  fs::create_directories(src);
  std::ofstream(src / "s1.pdf") << tiny_pdf("s1");
  std::string seven = (root_ / "a.7z").native();
  ASSERT_EQ(std::system(("cd " + src.native() + " && 7zz a -bd -y " + seven + " s1.pdf >/dev/null").c_str()), 0);
  std::ifstream in(seven, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = save(att("bundle.7z", ss.str()));
  ASSERT_TRUE(r.success) << r.error_message.value_or("");
  EXPECT_EQ(r.extracted_files, std::vector<fs::path>{dir_ / "20240305-火车票-7-1.pdf"});

  // RAR is read in the program: its entries are renamed like any other's,
  // hostile names are skipped, and damage is told under the RAR prefix.
  auto rar = save(att("a.rar", test::make_rar({{"../evil.pdf", tiny_pdf("evil")},
                                               {"a/../../b.pdf", tiny_pdf("b")},
                                               {"行程单.pdf", tiny_pdf("r1")}}),
                      2));
  ASSERT_TRUE(rar.success) << rar.error_message.value_or("");
  EXPECT_EQ(rar.extracted_files, std::vector<fs::path>{dir_ / "20240305-火车票-7-201.pdf"});
  EXPECT_EQ(read_file(rar.extracted_files[0]), tiny_pdf("r1"));
  EXPECT_FALSE(fs::exists(root_ / "evil.pdf"));
  for (const std::string& broken : {std::string("Rar!x"), test::make_rar({{"a.pdf", tiny_pdf("a")}}).substr(0, 40)}) {
    auto bad = save(att("b.rar", broken, 3));
    EXPECT_EQ(bad.error_message.value_or("").rfind("解压失败: RAR解压失败: ", 0), 0u) << bad.error_message.value_or("");
  }
}

// Unpacks `bytes` saved as `name` in `dir` (the file removed after), its
// standard error caught in `said`.
std::expected<Unpacked, std::string> unpack_capturing(const fs::path& dir, const std::string& name,
                                                      const std::string& bytes, std::string& said) {
  std::ofstream(dir / name, std::ios::binary) << bytes;
  ::testing::internal::CaptureStderr();
  auto r = extract_archive(dir / name, dir);
  said = ::testing::internal::GetCapturedStderr();
  fs::remove(dir / name);
  return r;
}

// The unpacked files' names relative to the private folder.
std::vector<std::string> names_of(const Unpacked& u) {
  std::vector<std::string> out;
  for (const auto& f : u.files) out.push_back(fs::relative(f, u.folder).native());
  return out;
}

// In a solid 7z or RAR the reader decodes an entry it is told to skip to
// reach the next one: those bytes count toward the archive's cap like
// written ones, so what an entry declares never buys more decoding than the
// cap, and the entries written before it stay.
TEST_F(SavingTest, PassingOverAnEntryOfASolidArchiveCountsTowardTheArchivesCap) {
  constexpr std::uint64_t file_cap = 64 << 10, total_cap = 256 << 10;
  set_unpack_limits({.max_file_bytes = file_cap, .max_total_bytes = total_cap});
  const std::string small = tiny_pdf("s"), zeros(8 << 20, '\0'), stored(1 << 20, 'z');
  const std::string zeros_line = "跳过过大的文件: b.pdf（8388608 字节，超过单个文件上限 65536 字节）";
  const std::string stored_line = "跳过过大的文件: b.pdf（1048576 字节，超过单个文件上限 65536 字节）";
  const std::string stop_line = "解压后的内容超过上限（262144 字节），解压停止于: b.pdf";
  struct Case {
    const char* what;
    std::string file, bytes;
    std::vector<std::string> kept, lines;
  } cases[] = {
      {"solid 7z", "s.7z", test::make_7z({{"a.pdf", small}, {"b.pdf", zeros}, {"c.pdf", small}}, "-ms=on -mx=1"),
       {"a.pdf"}, {zeros_line, stop_line}},
      {"solid RAR 5", "s5.rar", test::make_rar({{"a.pdf", small}, {"b.pdf", stored}, {"c.pdf", small}}, 5, {.solid = true}),
       {"a.pdf"}, {stored_line, stop_line}},
      // Where the reader passes over an entry without decoding it, the entries after it are kept.
      {"RAR 5", "n5.rar", test::make_rar({{"a.pdf", small}, {"b.pdf", stored}, {"c.pdf", small}}, 5),
       {"a.pdf", "c.pdf"}, {stored_line}},
      {"ZIP", "z.zip", test::make_zip({{"a.pdf", small}, {"b.pdf", zeros}, {"c.pdf", small}}), {"a.pdf", "c.pdf"},
       {zeros_line}},
  };
  for (const auto& c : cases) {
    std::string said;
    auto r = unpack_capturing(dir_, c.file, c.bytes, said);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(names_of(*r), c.kept) << c.what;
    EXPECT_EQ(r->left_out, c.lines) << c.what;
    for (const auto& line : c.lines) EXPECT_NE(said.find(line + "\n"), std::string::npos) << c.what << ": " << said;
    // Every byte decoded from the entries, written or passed over, within one read past the cap.
    EXPECT_LE(r->decoded_bytes, total_cap + (8 << 10)) << c.what;
    EXPECT_GE(r->decoded_bytes, small.size() * c.kept.size()) << c.what;
    fs::remove_all(r->folder);
  }
}

// A multivolume archive's first volume holds the start of a file that goes
// on in the next volume: it fails with a text that says so, as does an
// entry whose data ends before its declared size, and nothing of it stays.
TEST_F(SavingTest, ACutEntryOrOneVolumeOfASetFailsAndLeavesNothing) {
  const std::string ticket = tiny_pdf("folio") + std::string(20'997 - tiny_pdf("folio").size(), 'f');
  const std::string volume = "RAR解压失败: 这是分卷压缩包中的一卷，缺少其他分卷，无法解压";
  // A 7z keeps its entries' sizes in its header at the end: a cut one is
  // told by the length its start header declares.
  const std::string seven = test::make_7z({{"a.pdf", tiny_pdf("a")}, {"酒店水单.pdf", random_bytes(20'997)}});
  const std::size_t half = seven.size() / 2;
  struct Case {
    const char* what;
    std::string file, bytes, error;
  } cases[] = {
      {"RAR 5 first volume", "v5.part1.rar",
       test::make_rar({{"a.pdf", tiny_pdf("a")}, {"酒店水单.pdf", ticket}}, 5, {.volume = true, .cut_last = true}), volume},
      {"RAR 4 first volume", "v4.part01.rar",
       test::make_rar({{"a.pdf", tiny_pdf("a")}, {"酒店水单.pdf", ticket}}, 4, {.volume = true, .cut_last = true}), volume},
      {"RAR 5 cut", "c5.rar", test::make_rar({{"a.pdf", tiny_pdf("a")}, {"酒店水单.pdf", ticket}}, 5, {.cut_last = true}),
       "RAR解压失败: 条目数据不完整: 酒店水单.pdf（应有 20997 字节，只读到 10498 字节）"},
      {"7z cut", "c.7z", seven.substr(0, half),
       "7z解压失败: 压缩包数据不完整（应有 " + std::to_string(seven.size()) + " 字节，只读到 " + std::to_string(half) +
           " 字节）"},
      {"7z cut in its start header", "h.7z", seven.substr(0, 20), "7z解压失败: 压缩包数据不完整（只读到 20 字节）"},
  };
  for (const auto& c : cases) {
    std::string said;
    auto r = unpack_capturing(dir_, c.file, c.bytes, said);
    if (r) {
      ADD_FAILURE() << c.what << " unpacked " << r->files.size() << " files, the last of "
                    << fs::file_size(r->files.back()) << " bytes";
      fs::remove_all(r->folder);
      continue;
    }
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{}) << c.what;
  }
  // The same archive whole unpacks.
  std::string said;
  auto whole = unpack_capturing(dir_, "w.rar", test::make_rar({{"a.pdf", tiny_pdf("a")}, {"酒店水单.pdf", ticket}}, 5), said);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(names_of(*whole), (std::vector<std::string>{"a.pdf", "酒店水单.pdf"}));
  EXPECT_EQ(fs::file_size(whole->files[1]), ticket.size());
}

// Each entry left out is named with its reason in the result, not only on
// standard error, so the scan log can show it.
TEST_F(SavingTest, EntriesLeftOutAreNamedWithTheirReasons) {
  set_unpack_limits({.max_file_bytes = 1 << 10});
  std::string said;
  auto r = unpack_capturing(dir_, "x.zip",
                  test::make_zip({{"ok.pdf", tiny_pdf("ok")},
                                  {"a/../../evil.pdf", tiny_pdf("evil")},
                                  {"link.pdf", "/etc/passwd", ArchiveEntry::Type::Symlink},
                                  {"big.pdf", std::string(4 << 10, 'b')},
                                  {"docs/", "", ArchiveEntry::Type::Dir},
                                  {"x/__MACOSX/._ok.pdf", "x"}}),
                  said);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names_of(*r), std::vector<std::string>{"ok.pdf"});
  // Folders and the packers' own files are no documents: they are passed over without a word.
  EXPECT_EQ(r->left_out, (std::vector<std::string>{"跳过可疑路径: a/../../evil.pdf", "跳过非普通文件: link.pdf",
                                                   "跳过过大的文件: big.pdf（4096 字节，超过单个文件上限 1024 字节）"}));
}

// A kill while unpacking leaves its private folder: the next start removes
// such folders of ours, directly inside the attachments folder, never
// following a link, and never one that an unpacking still holds.
TEST_F(SavingTest, LeftoverUnpackingFoldersAreRemovedAndNothingElse) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "keep.pdf") << "keep";
  std::ofstream(outside / "inner" / "keep.pdf") << "keep";
  struct Left {
    std::string name;
    bool removed;
  };
  const std::vector<Left> lefts = {{".unpack-Ab12Cd", true},  {".unpack-xY9zQ0", true},  {".unpack-abc", false},
                                   {".unpack-Ab12Cde", false}, {"unpack-Ab12Cd", false}, {"sub", false}};
  for (const auto& l : lefts) {
    fs::create_directories(dir_ / l.name / "docs");
    std::ofstream(dir_ / l.name / "docs" / "a.pdf") << "a";
    fs::create_symlink(outside, dir_ / l.name / "to-outside");
    fs::create_symlink(outside / "keep.pdf", dir_ / l.name / "docs" / "to-file.pdf");
  }
  fs::create_directories(dir_ / "sub" / ".unpack-Nested");
  fs::create_symlink(outside, dir_ / ".unpack-Link01");
  std::ofstream(dir_ / ".unpack-File01") << "a file of that name";
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(dir_ / ".unpack-Other1");
    ASSERT_EQ(::chown((dir_ / ".unpack-Other1").c_str(), 65534, 65534), 0);
  }
  // One held by an unpacking in progress (its result alive, files not yet moved out).
  std::ofstream(dir_ / "b.zip", std::ios::binary) << test::make_zip({{"b.pdf", tiny_pdf("b")}});
  auto busy = extract_archive(dir_ / "b.zip", dir_);
  ASSERT_TRUE(busy) << busy.error();
  fs::remove(dir_ / "b.zip");

  remove_leftover_unpack_folders(dir_);

  for (const auto& l : lefts) EXPECT_EQ(fs::exists(dir_ / l.name), !l.removed) << l.name;
  EXPECT_TRUE(fs::is_directory(dir_ / "sub" / ".unpack-Nested"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".unpack-Link01"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / ".unpack-File01"));
  if (root) EXPECT_TRUE(fs::is_directory(dir_ / ".unpack-Other1"));  // another user's
  EXPECT_TRUE(fs::is_regular_file(busy->files.at(0)));
  // What the links led to is untouched.
  EXPECT_TRUE(fs::is_regular_file(outside / "keep.pdf"));
  EXPECT_TRUE(fs::is_regular_file(outside / "inner" / "keep.pdf"));
  // A folder no longer held goes at the next clean-up; a missing attachments folder is no fault.
  const fs::path busy_folder = busy->folder;
  busy = std::unexpected(std::string("done"));
  remove_leftover_unpack_folders(dir_);
  EXPECT_FALSE(fs::exists(busy_folder));
  remove_leftover_unpack_folders(root_ / "none");
}

}  // namespace
}  // namespace kvr::attachment_downloader
