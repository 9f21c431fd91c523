#include "attachment_downloader/archive_extract.h"

#include "support/mail_archives.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace kvr::attachment_downloader {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::RarForm;
using test::tiny_pdf;

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kvr-unpack-XXXXXX").native();
    root_ = ::mkdtemp(t.data());
    dir_ = root_ / "attachments";
    fs::create_directories(dir_);
    set_unpack_limits({});
  }
  void TearDown() override {
    set_unpack_limits({});
    fs::remove_all(root_);
  }
  // Unpacks `bytes` saved as `name`, standard error caught in `said`.
  std::expected<Unpacked, std::string> unpack(const std::string& name, const std::string& bytes, std::string& said) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    ::testing::internal::CaptureStderr();
    auto r = extract_archive(dir_ / name, dir_);
    said = ::testing::internal::GetCapturedStderr();
    fs::remove(dir_ / name);
    return r;
  }
  std::vector<std::string> names(const Unpacked& u) {
    std::vector<std::string> out;
    for (const auto& f : u.files) out.push_back(fs::relative(f, u.folder).native());
    return out;
  }
  // The private folders left in the attachments folder.
  std::vector<std::string> folders_left() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().native());
    return out;
  }
  fs::path root_, dir_;
};

// In a solid 7z or RAR the reader decodes an entry it is told to skip to
// reach the next one: those bytes count toward the archive's cap like
// written ones, so what an entry declares never buys more decoding than the
// cap, and the entries written before it stay.
TEST_F(UnpackTest, PassingOverAnEntryOfASolidArchiveCountsTowardTheArchivesCap) {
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
    auto r = unpack(c.file, c.bytes, said);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(names(*r), c.kept) << c.what;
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
TEST_F(UnpackTest, ACutEntryOrOneVolumeOfASetFailsAndLeavesNothing) {
  const std::string ticket = tiny_pdf("folio") + std::string(20'997 - tiny_pdf("folio").size(), 'f');
  const std::string volume = "RAR解压失败: 这是分卷压缩包中的一卷，缺少其他分卷，无法解压";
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
  };
  for (const auto& c : cases) {
    std::string said;
    auto r = unpack(c.file, c.bytes, said);
    if (r) {
      ADD_FAILURE() << c.what << " unpacked " << r->files.size() << " files, the last of "
                    << fs::file_size(r->files.back()) << " bytes";
      fs::remove_all(r->folder);
      continue;
    }
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(folders_left(), std::vector<std::string>{}) << c.what;
  }
  // The same archive whole unpacks.
  std::string said;
  auto whole = unpack("w.rar", test::make_rar({{"a.pdf", tiny_pdf("a")}, {"酒店水单.pdf", ticket}}, 5), said);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(names(*whole), (std::vector<std::string>{"a.pdf", "酒店水单.pdf"}));
  EXPECT_EQ(fs::file_size(whole->files[1]), ticket.size());
}

// Each entry left out is named with its reason in the result, not only on
// standard error, so the scan log can show it.
TEST_F(UnpackTest, EntriesLeftOutAreNamedWithTheirReasons) {
  set_unpack_limits({.max_file_bytes = 1 << 10});
  std::string said;
  auto r = unpack("x.zip",
                  test::make_zip({{"ok.pdf", tiny_pdf("ok")},
                                  {"a/../../evil.pdf", tiny_pdf("evil")},
                                  {"link.pdf", "/etc/passwd", ArchiveEntry::Type::Symlink},
                                  {"big.pdf", std::string(4 << 10, 'b')},
                                  {"docs/", "", ArchiveEntry::Type::Dir},
                                  {"x/__MACOSX/._ok.pdf", "x"}}),
                  said);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names(*r), std::vector<std::string>{"ok.pdf"});
  // Folders and the packers' own files are no documents: they are passed over without a word.
  EXPECT_EQ(r->left_out, (std::vector<std::string>{"跳过可疑路径: a/../../evil.pdf", "跳过非普通文件: link.pdf",
                                                   "跳过过大的文件: big.pdf（4096 字节，超过单个文件上限 1024 字节）"}));
}

// A kill while unpacking leaves its private folder: the next start removes
// such folders of ours, directly inside the attachments folder, never
// following a link, and never one that an unpacking still holds.
TEST_F(UnpackTest, LeftoverUnpackingFoldersAreRemovedAndNothingElse) {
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
