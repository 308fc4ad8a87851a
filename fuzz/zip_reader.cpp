// The installer's ZIP reader over an archive held in memory: the central
// directory, each entry's data, and the extraction through a file system
// stand-in that keeps nothing but checks where it is asked to write.
#include "fuzz_check.h"
#include "paths.h"
#include "unzip.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

using namespace vorlaine::installer;

namespace {

const std::string kDestination = "/install/root";

bool inside_destination(const std::string& path) {
  return path == kDestination || path.starts_with(kDestination + "/");
}

// Accepts everything; a path outside the destination is a fault.
class CheckingFiles : public Files {
 public:
  Error make_folders(const std::string& path) override {
    // The parent of an entry is made first; for an entry named like the
    // destination itself that is the destination's own parent, which exists.
    FUZZ_CHECK(inside_destination(path) || kDestination.starts_with(path));
    return std::nullopt;
  }
  Error create_file(const std::string& path, std::unique_ptr<OutFile>& out) override {
    FUZZ_CHECK(inside_destination(path));
    out = std::make_unique<Sink>();
    return std::nullopt;
  }

 private:
  struct Sink : OutFile {
    bool closed = false;
    Error write(const char*, std::size_t) override {
      FUZZ_CHECK(!closed);
      return std::nullopt;
    }
    Error close() override {
      FUZZ_CHECK(!closed);
      closed = true;
      return std::nullopt;
    }
  };
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const Bytes archive(data, size);
  std::vector<ZipEntry> entries;
  Error listed = read_central_directory(archive, entries);
  // A failed listing may leave the entries read before the fault; nobody
  // uses them, and neither does this target.
  if (listed) {
    FUZZ_CHECK(*listed == kErrNotZip);
    entries.clear();
  }

  char buffer[4096];
  for (const ZipEntry& entry : entries) {
    std::unique_ptr<EntryReader> reader;
    if (Error opened = EntryReader::open(archive, entry, reader)) {
      FUZZ_CHECK(*opened == kErrNotZip || *opened == kErrAlgorithm);
      continue;
    }
    FUZZ_CHECK(entry.method == 0 || entry.method == 8);
    // The data an entry declares lies inside the archive.
    FUZZ_CHECK(entry.header_offset < size && entry.compressed_size <= size);
    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    Error failed;
    for (;;) {
      std::size_t got = 0;
      if ((failed = reader->read(buffer, sizeof buffer, got))) break;
      FUZZ_CHECK(got <= sizeof buffer);
      if (got == 0) break;
      total += got;
      crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got)));
      if (entry.method == 0) FUZZ_CHECK(total <= entry.compressed_size);
    }
    // Never more than the entry declares; a clean end means the declared
    // size and CRC were met.
    FUZZ_CHECK(total <= entry.size || failed);
    if (!failed) {
      FUZZ_CHECK(total == entry.size);
      FUZZ_CHECK(crc == entry.crc32);
    }
    // On Windows names are joined with "\"; they must stay below the folder there too.
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.find("..") == std::string::npos) {
      std::replace(name.begin(), name.end(), '/', '\\');
      const std::string target = join_path({"C:\\Vorlaine", name}, '\\');
      FUZZ_CHECK(target == "C:\\Vorlaine" || target.starts_with("C:\\Vorlaine\\"));
    }
  }

  CheckingFiles files;
  Error extracted = unzipBytes(archive, kDestination, files);
  if (!listed && entries.empty()) FUZZ_CHECK(!extracted);
  return 0;
}
