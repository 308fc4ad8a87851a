/*
 * Checks unzipBytes against archives built in memory by make_zip, extracting into a fresh
 * temporary folder and comparing the complete resulting tree. Successful cases cover storage
 * methods, data descriptors, ZIP64 records, comments, unusual or climbing names, directory
 * detection and duplicates. Failure cases pin the exact error text and what was already written
 * when extraction stopped, since entries are written in order and nothing is undone.
 * read_central_directory is also checked on its own.
 */
#include "installer_zip_builder.h"
#include "unzip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace vorlaine::installer {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;
using testing::ZipItem;
using Tree = std::map<std::string, std::string>;  // relative path -> contents, "<dir>" for a folder

constexpr const char* kDir = "<dir>";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlaine-unzip-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Unlike a snapshot that tolerates absence, this throws on a missing root, so callers check
// fs::exists first.
Tree list_tree(const fs::path& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      tree[rel] = kDir;
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

// Copies the string into Bytes and extracts to dest, which need not exist beforehand; for an empty
// archive it may stay absent.
Error unzip(const std::string& archive, const fs::path& dest) {
  Bytes bytes(reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
  return unzipBytes(bytes, dest.string());
}

// Text large enough to pass through the copy buffer many times, compressible
// but not trivially so.
std::string big_text(std::size_t size) {
  // A fixed seed keeps the text identical on every run, so expected trees and the truncated
  // deflate stream are reproducible.
  std::mt19937 rng(7);
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += "segment " + std::to_string(rng() % 1000) + "\n";
  // The last line is usually cut, so the length is exactly size.
  out.resize(size);
  return out;
}

const std::string kBig = big_text(300 * 1024);
constexpr std::uint32_t kUnixDir = 0x41ED0010;  // drwxr-xr-x, plus the MS-DOS directory bit
// A regular-file mode in the upper 16 bits, with no directory bit in the low bits unless a case
// ORs it in.
constexpr std::uint32_t kUnixFile = 0100644u << 16;

struct ExtractCase {
  const char* label;
  std::vector<ZipItem> items;
  Tree expected;
  // The defaults give a plain end record with no comment.
  std::string comment = "";
  bool zip64_end = false;
};

class UnzipTrees : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(UnzipTrees, WritesExactlyTheExpectedTree) {
  const auto& c = GetParam();
  TempDir dir;
  fs::path dest = dir.path() / "dest";
  Error e = unzip(make_zip(c.items, c.comment, c.zip64_end), dest);
  ASSERT_FALSE(e) << c.label << ": " << *e;
  // An archive that extracts nothing may leave dest uncreated, which counts as an empty tree.
  Tree got = fs::exists(dest) ? list_tree(dest) : Tree{};
  EXPECT_EQ(got, c.expected) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Archives, UnzipTrees,
    ::testing::Values(
        ExtractCase{"stored and deflate",
                    {{.name = "a.txt", .data = "hello", .method = 0}, {.name = "b/c.txt", .data = kBig, .method = 8}},
                    {{"a.txt", "hello"}, {"b", kDir}, {"b/c.txt", kBig}}},
        ExtractCase{"data descriptors",
                    {{.name = "d.txt", .data = kBig, .method = 8, .descriptor = true},
                     {.name = "s.txt", .data = "stored", .method = 0, .descriptor = true}},
                    {{"d.txt", kBig}, {"s.txt", "stored"}}},
        ExtractCase{"ZIP64 fields and end records",
                    {{.name = "x/64.txt", .data = "sixty-four", .method = 8, .zip64 = true},
                     {.name = "y.txt", .data = kBig, .method = 0, .descriptor = true, .zip64 = true}},
                    {{"x", kDir}, {"x/64.txt", "sixty-four"}, {"y.txt", kBig}},
                    "",
                    true},
        ExtractCase{"archive comment", {{.name = "c.txt", .data = "with comment"}}, {{"c.txt", "with comment"}},
                    std::string("made for a test PK\x05\x06 with a signature inside")},
        ExtractCase{"names that could climb out are skipped",
                    {{.name = "../x.txt", .data = "1"},
                     {.name = "a/../b.txt", .data = "2"},
                     {.name = "a\\..\\b.txt", .data = "3"},
                     {.name = "a..b.txt", .data = "4"},
                     {.name = "ok.txt", .data = "5"}},
                    {{"ok.txt", "5"}}},
        ExtractCase{"leading separators stay below the destination",
                    {{.name = "/abs/x.txt", .data = "slash"}, {.name = "\\abs\\y.txt", .data = "backslash"}},
                    {{"abs", kDir}, {"abs/x.txt", "slash"}, {"abs/y.txt", "backslash"}}},
        ExtractCase{"a drive prefix is an ordinary name part",
                    {{.name = "C:\\x.txt", .data = "drive"}},
                    {{"C:", kDir}, {"C:/x.txt", "drive"}}},
        ExtractCase{"backslash names and missing folder entries",
                    {{.name = "dir\\file.txt", .data = "win"}, {.name = "p/q/r/s.txt", .data = "deep"}},
                    {{"dir", kDir}, {"dir/file.txt", "win"}, {"p", kDir}, {"p/q", kDir}, {"p/q/r", kDir},
                     {"p/q/r/s.txt", "deep"}}},
        ExtractCase{"directory entries by name and by attributes",
                    {{.name = "server", .data = "", .method = 0, .creator = 3, .external = kUnixDir},
                     {.name = "osx", .data = "", .method = 0, .creator = 19, .external = 0040755u << 16},
                     {.name = "dos", .data = "", .method = 0, .creator = 0, .external = 0x10},
                     {.name = "ntfs", .data = "", .method = 0, .creator = 11, .external = 0x10},
                     {.name = "vfat", .data = "", .method = 0, .creator = 14, .external = 0x10},
                     {.name = "slash/", .data = "", .method = 0, .creator = 20, .external = 0},
                     {.name = "other", .data = "", .method = 0, .creator = 20, .external = 0x10},
                     {.name = "unixfile", .data = "", .method = 0, .creator = 3, .external = kUnixFile | 0x10},
                     {.name = "dirbackslash\\", .data = "", .method = 0, .creator = 3, .external = kUnixFile}},
                    {{"server", kDir}, {"osx", kDir}, {"dos", kDir}, {"ntfs", kDir}, {"vfat", kDir}, {"slash", kDir},
                     {"other", ""}, {"unixfile", ""}, {"dirbackslash", ""}}},
        ExtractCase{"the later of two same names wins",
                    {{.name = "twice.txt", .data = "first and longer"}, {.name = "twice.txt", .data = "second"}},
                    {{"twice.txt", "second"}}},
        ExtractCase{"empty archive", {}, {}},
        ExtractCase{"UTF-8 name without the flag",
                    {{.name = "启动Vorlaine.bat", .data = "@echo off\r\n", .flags = 0}},
                    {{"启动Vorlaine.bat", "@echo off\r\n"}}},
        ExtractCase{"UTF-8 name with the flag",
                    {{.name = "web/设置.txt", .data = "x", .flags = 0x800}},
                    {{"web", kDir}, {"web/设置.txt", "x"}}}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// A same-named file is truncated before writing, so no tail of its longer old content remains, and
// unrelated files and folders are kept.
TEST(Unzip, ExistingFilesAreTruncatedAndOtherFilesLeftAlone) {
  TempDir dir;
  fs::create_directories(dir.path() / "keep");
  std::ofstream(dir.path() / "keep" / "old.txt") << "old";
  std::ofstream(dir.path() / "a.txt") << "a much longer previous content";
  ASSERT_FALSE(unzip(make_zip({{.name = "a.txt", .data = "new"}}), dir.path()));
  EXPECT_EQ(list_tree(dir.path()), (Tree{{"a.txt", "new"}, {"keep", kDir}, {"keep/old.txt", "old"}}));
}

// Bytes that zlib's raw inflate refuses at once: a final block of the reserved type.
const std::string kBadDeflate = "\x07";

// The first 1000 bytes of kBig's raw deflate stream: a valid start that ends mid-stream.
std::string truncated_deflate() { return testing::deflate_raw(kBig).substr(0, 1000); }

struct FailureCase {
  const char* label;
  std::string archive;
  std::string error;  // exact text
  Tree expected;      // what is on disk afterwards
};

std::string not_a_zip_bad_offset() {
  std::string z = make_zip({{.name = "a.txt", .data = "a"}});
  z[z.size() - 6] = '\x7F';  // directory offset far beyond the end
  return z;
}

std::string not_a_zip_missing_entry() {
  std::string z = make_zip({{.name = "a.txt", .data = "a"}, {.name = "b.txt", .data = "b"}});
  // With no archive comment the end record is the last 22 bytes.
  std::size_t end = z.size() - 22;
  z[end + 8] = 3;  // three entries claimed, two present
  // The total count is patched too, so both counts agree on three and only the directory itself
  // contradicts them.
  z[end + 10] = 3;
  return z;
}

std::string not_a_zip_bad_local_header() {
  std::string z = make_zip({{.name = "a.txt", .data = "a"}});
  // The first byte of the archive, where the first entry's local header signature begins.
  z[0] = 'X';
  return z;
}

std::string not_a_zip_bad_zip64_record() {
  std::string z = make_zip({{.name = "a.txt", .data = "a"}}, "", true);
  // With no comment, the ZIP64 locator is the 20 bytes just before the 22-byte end record.
  std::size_t locator = z.size() - 22 - 20;
  z[locator + 8] = '\x01';  // points one byte off the ZIP64 end record
  return z;
}

class UnzipFailures : public ::testing::TestWithParam<FailureCase> {};

// Nothing is undone on error, so expected lists every file written before the failing entry,
// including what the failing entry itself wrote.
TEST_P(UnzipFailures, ReturnsTheExactErrorAndKeepsWhatWasWritten) {
  const auto& c = GetParam();
  TempDir dir;
  fs::path dest = dir.path() / "dest";
  Error e = unzip(c.archive, dest);
  ASSERT_TRUE(e) << c.label;
  EXPECT_EQ(*e, c.error) << c.label;
  Tree got = fs::exists(dest) ? list_tree(dest) : Tree{};
  EXPECT_EQ(got, c.expected) << c.label;
}

// A wrong CRC is found only after the entry is written, so its full content stays; corrupt deflate
// data leaves an empty file; an unknown method fails before its file is created and stops
// extraction, so after.txt never appears. Every structural fault is found before anything is
// written.
INSTANTIATE_TEST_SUITE_P(
    Archives, UnzipFailures,
    ::testing::Values(
        FailureCase{"not an archive", "just some text", "zip: not a valid zip file", {}},
        FailureCase{"shorter than an end record", "PK\x05\x06", "zip: not a valid zip file", {}},
        FailureCase{"end record cut off", make_zip({{.name = "a.txt", .data = "a"}}).substr(0, 60),
                    "zip: not a valid zip file", {}},
        FailureCase{"directory offset outside the data", not_a_zip_bad_offset(), "zip: not a valid zip file", {}},
        FailureCase{"fewer entries than the end record says", not_a_zip_missing_entry(), "zip: not a valid zip file", {}},
        FailureCase{"ZIP64 locator pointing nowhere", not_a_zip_bad_zip64_record(), "zip: not a valid zip file", {}},
        FailureCase{"local header damaged", not_a_zip_bad_local_header(), "zip: not a valid zip file", {}},
        FailureCase{"bad CRC",
                    make_zip({{.name = "first.txt", .data = "fine"},
                              {.name = "sub/bad.txt", .data = "payload", .crc = 0x12345678}}),
                    "zip: checksum error",
                    {{"first.txt", "fine"}, {"sub", kDir}, {"sub/bad.txt", "payload"}}},
        FailureCase{"bad CRC in the data descriptor",
                    make_zip({{.name = "d.txt", .data = "desc", .descriptor = true, .descriptor_crc = 1}}),
                    "zip: checksum error",
                    {{"d.txt", "desc"}}},
        FailureCase{"corrupt deflate data",
                    make_zip({{.name = "first.txt", .data = "fine"},
                              {.name = "bad.bin", .data = "whatever", .method = 8, .stored_bytes = kBadDeflate}}),
                    "flate: corrupt input before offset 1",
                    {{"first.txt", "fine"}, {"bad.bin", ""}}},
        FailureCase{"unknown method",
                    make_zip({{.name = "first.txt", .data = "fine"}, {.name = "bz.txt", .data = "bz", .method = 12},
                              {.name = "after.txt", .data = "never"}}),
                    "zip: unsupported compression algorithm",
                    {{"first.txt", "fine"}}}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(Unzip, DeflateDataThatStopsEarlyLeavesTheDecodedPart) {
  TempDir dir;
  // Inflate stops early; whatever was decoded before the cut stays in the file and must be an
  // exact prefix of kBig.
  Error e = unzip(make_zip({{.name = "cut.txt", .data = kBig, .method = 8, .stored_bytes = truncated_deflate()}}),
                  dir.path());
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "unexpected EOF");
  Tree got = list_tree(dir.path());
  ASSERT_EQ(got.size(), 1u);
  const std::string& part = got["cut.txt"];
  EXPECT_LT(part.size(), kBig.size());
  EXPECT_EQ(part, kBig.substr(0, part.size()));
}

TEST(Unzip, AFileWhereAFolderIsNeededFailsWithTheFileSystemError) {
  TempDir dir;
  std::string archive = make_zip({{.name = "dir\\", .data = "", .method = 0, .external = kUnixFile},
                                   {.name = "dir\\file.txt", .data = "inside"}});
  Error e = unzip(archive, dir.path());
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "mkdir " + (dir.path() / "dir").string() + ": Not a directory");
  EXPECT_EQ(list_tree(dir.path()), (Tree{{"dir", ""}}));
}

TEST(Unzip, AnUnwritableDestinationGivesTheFileSystemError) {
  TempDir dir;
  std::ofstream(dir.path() / "blocker") << "a file";
  // The destination itself is a file, so creating it as a folder fails and no entry is written.
  Error e = unzip(make_zip({{.name = "x.txt", .data = "x"}}), dir.path() / "blocker");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "mkdir " + (dir.path() / "blocker").string() + ": Not a directory");
}

TEST(UnzipDirectory, ReadsTheFieldsOfEachEntry) {
  // A Unix directory entry and a deflated file with a data descriptor and ZIP64 fields, plus a
  // comment and ZIP64 end records, all read from the central directory without extracting
  // anything.
  std::string archive = make_zip({{.name = "server", .data = "", .method = 0, .creator = 3, .external = kUnixDir},
                                  {.name = "a.txt", .data = "hello", .method = 8, .descriptor = true, .zip64 = true}},
                                 "comment", true);
  std::vector<ZipEntry> entries;
  ASSERT_FALSE(read_central_directory(Bytes(reinterpret_cast<const unsigned char*>(archive.data()), archive.size()),
                                      entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "server");
  EXPECT_TRUE(entries[0].is_directory());
  EXPECT_EQ(entries[0].creator, 3);
  EXPECT_EQ(entries[1].name, "a.txt");
  EXPECT_FALSE(entries[1].is_directory());
  EXPECT_TRUE(entries[1].has_data_descriptor());
  // size is the uncompressed length, 5 bytes for hello.
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_EQ(entries[1].crc32, testing::crc_of("hello"));
  EXPECT_EQ(entries[1].method, 8);
}

}  // namespace
}  // namespace vorlaine::installer
