// Reading a ZIP archive that is held whole in memory, in place: the central
// directory (with ZIP64 end records and data descriptors), stored and deflate
// entries, CRC-32 checks; and `unzipBytes`, which writes the entries below a
// destination folder without ever writing outside it.
#pragma once

#include "files.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorlaine::installer {

inline constexpr const char* kErrNotZip = "zip: not a valid zip file";
inline constexpr const char* kErrAlgorithm = "zip: unsupported compression algorithm";
inline constexpr const char* kErrChecksum = "zip: checksum error";
inline constexpr const char* kErrUnexpectedEnd = "unexpected EOF";

using Bytes = std::span<const unsigned char>;

// One entry of the central directory.
struct ZipEntry {
  std::string name;  // raw bytes, taken as UTF-8 whatever the flags say
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint8_t creator = 0;  // high byte of "version made by"
  std::uint32_t external_attributes = 0;
  std::uint64_t header_offset = 0;

  bool has_data_descriptor() const { return (flags & 0x8) != 0; }
  // A trailing "/" in the raw name, or the directory bit of the creator's
  // attributes (Unix mode for Unix and OS X, the MS-DOS bit for FAT, NTFS, VFAT).
  bool is_directory() const;
};

// Locates the end record (and a ZIP64 end record when one is present) and
// reads the central directory in its order. Fails with kErrNotZip.
Error read_central_directory(Bytes archive, std::vector<ZipEntry>& entries);

// Streams one entry's data out of the archive, decompressing as its method
// says, and checks its size and CRC-32 when the end is reached.
// Thread-compatible; the archive must outlive the reader.
class EntryReader {
 public:
  // Opens the entry: checks its local header and its method. Fails with
  // kErrNotZip or kErrAlgorithm.
  static Error open(Bytes archive, const ZipEntry& entry, std::unique_ptr<EntryReader>& out);
  virtual ~EntryReader() = default;
  // Fills up to `capacity` bytes of `buffer`; `got` is 0 only at the end of
  // the entry. Fails with kErrChecksum, "flate: corrupt input before offset N",
  // kErrUnexpectedEnd or kErrNotZip.
  virtual Error read(char* buffer, std::size_t capacity, std::size_t& got) = 0;
};

// Writes every entry of `archive` below the folder `destination` through
// `files`: names with "\" read as "/", names holding ".." anywhere are skipped,
// a leading separator or a drive prefix stays below the destination. Stops at
// the first error and returns it; what was written before stays.
Error unzipBytes(Bytes archive, const std::string& destination, Files& files = native_files());

}  // namespace vorlaine::installer
