/*
 * Parses a ZIP archive held in one memory span and extracts it. read_central_directory scans
 * backwards for the end record, follows a ZIP64 locator when present, and turns each central
 * record into a ZipEntry. EntryReader::open checks the local header and picks a stored or deflate
 * reader. Both share CheckedReader, which counts bytes and runs the CRC as data passes, then
 * checks both at the end. unzipBytes streams each entry through one buffer into a file made by
 * Files.
 */
#include "unzip.h"

#include "paths.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace vorlaine::installer {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::size_t kEndLength = 22;
constexpr std::size_t kEnd64LocatorLength = 20;
constexpr std::size_t kEnd64Length = 56;
constexpr std::size_t kCentralLength = 46;
constexpr std::size_t kLocalLength = 30;
constexpr std::size_t kCopyBufferSize = 64 * 1024;

// These readers do no bounds checks, so the offsets passed must already be known to lie inside b.
std::uint16_t le16(Bytes b, std::uint64_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t le32(Bytes b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint64_t le64(Bytes b, std::uint64_t at) { return le32(b, at) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32); }

// True when [at, at + length) lies inside the archive.
bool fits(Bytes b, std::uint64_t at, std::uint64_t length) { return at <= b.size() && length <= b.size() - at; }

Error not_zip() { return std::string(kErrNotZip); }

// The ZIP64 extended-information field replaces the 32-bit values that are saturated.
Error apply_zip64_extra(Bytes extra, ZipEntry& e) {
  // A value is taken from the extra data only when its 32-bit field is all ones. The values
  // present come in the fixed order size, compressed size, offset: with only the offset saturated,
  // the field's first 8 bytes are the offset.
  bool need_size = e.size == 0xFFFFFFFF;
  bool need_compressed = e.compressed_size == 0xFFFFFFFF;
  bool need_offset = e.header_offset == 0xFFFFFFFF;
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    std::uint16_t tag = le16(extra, at);
    std::uint16_t length = le16(extra, at + 2);
    at += 4;
    // A field whose declared length runs past the extra data makes the whole entry invalid. Fields
    // with other tags are skipped.
    if (length > extra.size() - at) return not_zip();
    Bytes field = extra.subspan(at, length);
    at += length;
    if (tag != 0x0001) continue;
    std::size_t pos = 0;
    auto take = [&](std::uint64_t& value) -> bool {
      if (pos + 8 > field.size()) return false;
      value = le64(field, pos);
      pos += 8;
      return true;
    };
    if (need_size && !take(e.size)) return not_zip();
    if (need_compressed && !take(e.compressed_size)) return not_zip();
    if (need_offset && !take(e.header_offset)) return not_zip();
  }
  return std::nullopt;
}

std::uint32_t crc_update(std::uint32_t crc, const char* data, std::size_t size) {
  while (size > 0) {
    // zlib's crc32 takes a uInt length, so larger buffers are fed in pieces. A running value of 0
    // is its starting CRC.
    auto chunk = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data), chunk));
    data += chunk;
    size -= chunk;
  }
  return crc;
}

// What both methods share: the running size and CRC, and the checks at the end.
class CheckedReader : public EntryReader {
 public:
  CheckedReader(Bytes archive, const ZipEntry& entry, std::uint64_t data_offset)
      : data_(archive.subspan(data_offset, entry.compressed_size)), archive_(archive), entry_(entry) {}

  Error read(char* buffer, std::size_t capacity, std::size_t& got) override {
    got = 0;
    if (done_) return std::nullopt;
    if (Error e = produce(buffer, capacity, got)) return e;
    read_ += got;
    crc_ = crc_update(crc_, buffer, got);
    // Checked after every piece, so data longer than the directory's size fails as soon as it
    // passes that size, not after all of it is written.
    if (read_ > entry_.size) return not_zip();
    // A zero-byte piece marks the end of the data. finish then runs once, and later reads return 0
    // bytes with no error.
    if (got == 0) {
      done_ = true;
      return finish();
    }
    return std::nullopt;
  }

 protected:
  // Fills the buffer from the entry's data; 0 bytes at the end of the data.
  virtual Error produce(char* buffer, std::size_t capacity, std::size_t& got) = 0;
  Bytes data_;

 private:
  Error finish() {
    // Example: an entry listed as 100 bytes whose data yields 90 fails here with
    // kErrUnexpectedEnd, before any CRC is compared.
    if (read_ != entry_.size) return std::string(kErrUnexpectedEnd);
    if (entry_.has_data_descriptor()) {
      // The descriptor behind the data repeats the CRC (its signature is optional).
      std::uint64_t at = static_cast<std::uint64_t>(data_.data() - archive_.data()) + data_.size();
      if (fits(archive_, at, 4) && le32(archive_, at) == kDescriptorSignature) at += 4;
      if (!fits(archive_, at, 4)) return std::string(kErrUnexpectedEnd);
      if (le32(archive_, at) != entry_.crc32) return std::string(kErrChecksum);
    }
    if (crc_ != entry_.crc32) return std::string(kErrChecksum);
    return std::nullopt;
  }

  Bytes archive_;
  ZipEntry entry_;
  std::uint64_t read_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
};

class StoredReader : public CheckedReader {
 public:
  using CheckedReader::CheckedReader;

 protected:
  Error produce(char* buffer, std::size_t capacity, std::size_t& got) override {
    got = std::min<std::size_t>(capacity, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, got, reinterpret_cast<unsigned char*>(buffer));
    pos_ += got;
    return std::nullopt;
  }

 private:
  std::size_t pos_ = 0;
};

// Raw deflate (RFC 1951) through zlib, reading the compressed data in place.
class DeflateReader : public CheckedReader {
 public:
  DeflateReader(Bytes archive, const ZipEntry& entry, std::uint64_t data_offset)
      : CheckedReader(archive, entry, data_offset) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    stream_.next_in = data_.data();
    stream_.avail_in = 0;
    // A negative window size selects raw deflate with no zlib header or trailer. On failure ok_
    // stays false and every produce call fails.
    ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~DeflateReader() override {
    if (ok_) inflateEnd(&stream_);
  }

 protected:
  Error produce(char* buffer, std::size_t capacity, std::size_t& got) override {
    if (!ok_) return std::string("flate: out of memory");
    got = 0;
    if (ended_) return std::nullopt;
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, std::numeric_limits<uInt>::max()));
    // Loops until zlib produces output or the stream ends. A pass that consumes input but produces
    // nothing, as with a block header, just goes round again.
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0 && fed_ < data_.size()) {
        // Input goes to zlib in pieces that fit its 32-bit counters.
        auto piece = static_cast<uInt>(std::min<std::size_t>(data_.size() - fed_, 1u << 30));
        stream_.next_in = data_.data() + fed_;
        stream_.avail_in = piece;
        fed_ += piece;
      }
      uInt out_before = stream_.avail_out;
      uInt in_before = stream_.avail_in;
      int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        // fed_ counts the bytes handed to zlib, so subtracting what it has not yet taken gives the
        // position within this entry's compressed data.
        std::uint64_t consumed = fed_ - stream_.avail_in;
        return "flate: corrupt input before offset " + std::to_string(consumed);
      }
      if (rc == Z_MEM_ERROR) return std::string("flate: out of memory");
      if (stream_.avail_out != out_before) break;  // hand over what there is
      if (stream_.avail_in == in_before) return std::string(kErrUnexpectedEnd);  // the data ended mid-stream
    }
    got = static_cast<std::size_t>(stream_.next_out - reinterpret_cast<Bytef*>(buffer));
    return std::nullopt;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
  std::size_t fed_ = 0;
};

}  // namespace

bool ZipEntry::is_directory() const {
  if (!name.empty() && name.back() == '/') return true;
  switch (creator) {
    case 3:   // Unix
    case 19:  // OS X
      // Mode bits sit in the high 16 bits. 0170000 masks the file type and 0040000 is a directory,
      // so 0x41ED0000 (mode 040755) counts as one.
      return ((external_attributes >> 16) & 0170000) == 0040000;
    case 0:   // MS-DOS
    case 11:  // NTFS
    case 14:  // VFAT
      return (external_attributes & 0x10) != 0;
    default:
      return false;
  }
}

Error read_central_directory(Bytes b, std::vector<ZipEntry>& entries) {
  entries.clear();
  if (b.size() < kEndLength) return not_zip();

  // The end record: the last signature whose comment fits in what follows it.
  std::uint64_t end = 0;
  bool found = false;
  // The end record is 22 bytes plus a comment of at most 65,535, so it must start within the last
  // 22 + 65,535 bytes. The scan starts at size - 22 and walks down.
  std::uint64_t lowest = b.size() > kEndLength + 0xFFFF ? b.size() - kEndLength - 0xFFFF : 0;
  for (std::uint64_t at = b.size() - kEndLength + 1; at-- > lowest;) {
    if (le32(b, at) == kEndSignature && at + kEndLength + le16(b, at + 20) <= b.size()) {
      end = at;
      found = true;
      break;
    }
  }
  if (!found) return not_zip();
  std::uint64_t count = le16(b, end + 10);
  std::uint64_t directory_size = le32(b, end + 12);
  std::uint64_t directory_offset = le32(b, end + 16);

  // A ZIP64 locator right before the end record points at the 64-bit end record.
  if (end >= kEnd64LocatorLength && le32(b, end - kEnd64LocatorLength) == kEnd64LocatorSignature) {
    // Offset 8 of the locator holds the position of the ZIP64 end record. Its 64-bit count, size
    // and offset at 32, 40 and 48 replace the shorter values from the end record.
    std::uint64_t at = le64(b, end - kEnd64LocatorLength + 8);
    if (!fits(b, at, kEnd64Length) || le32(b, at) != kEnd64Signature) return not_zip();
    count = le64(b, at + 32);
    directory_size = le64(b, at + 40);
    directory_offset = le64(b, at + 48);
  }
  if (directory_offset >= b.size() && !(count == 0 && directory_offset == end)) return not_zip();
  // Each central record takes at least 46 bytes, so a 1,000-byte archive can list at most 21
  // entries. A larger count is rejected before any reading.
  if (count > b.size() / kCentralLength) return not_zip();
  (void)directory_size;  // entries are read by their signatures, as other readers do

  std::uint64_t at = directory_offset;
  std::uint64_t read = 0;
  // Records are read until the signature stops matching or a fixed part no longer fits. The total
  // is then compared with count below.
  while (fits(b, at, kCentralLength) && le32(b, at) == kCentralSignature) {
    ZipEntry e;
    e.creator = b[at + 5];
    e.flags = le16(b, at + 8);
    e.method = le16(b, at + 10);
    e.crc32 = le32(b, at + 16);
    e.compressed_size = le32(b, at + 20);
    e.size = le32(b, at + 24);
    std::uint16_t name_length = le16(b, at + 28);
    std::uint16_t extra_length = le16(b, at + 30);
    std::uint16_t comment_length = le16(b, at + 32);
    e.external_attributes = le32(b, at + 38);
    e.header_offset = le32(b, at + 42);
    std::uint64_t variable = std::uint64_t{name_length} + extra_length + comment_length;
    if (!fits(b, at + kCentralLength, variable)) return not_zip();
    e.name.assign(reinterpret_cast<const char*>(b.data() + at + kCentralLength), name_length);
    if (Error err = apply_zip64_extra(b.subspan(at + kCentralLength + name_length, extra_length), e)) return err;
    entries.push_back(std::move(e));
    at += kCentralLength + variable;
    ++read;
  }
  // Archives with more than 65,535 entries and no ZIP64 record keep only the
  // low 16 bits of the count.
  if (read != count && (read & 0xFFFF) != (count & 0xFFFF)) {
    entries.clear();
    return not_zip();
  }
  // A count above 65,535 can only come from the ZIP64 record, which holds the full value, so there
  // it must match exactly.
  if (read != count && count > 0xFFFF) {
    entries.clear();
    return not_zip();
  }
  return std::nullopt;
}

Error EntryReader::open(Bytes b, const ZipEntry& entry, std::unique_ptr<EntryReader>& out) {
  std::uint64_t at = entry.header_offset;
  if (!fits(b, at, kLocalLength) || le32(b, at) != kLocalSignature) return not_zip();
  // The data begins after the 30-byte local header and the local name and extra lengths at offsets
  // 26 and 28. These lengths need not equal the central directory's.
  std::uint64_t data_offset = at + kLocalLength + le16(b, at + 26) + le16(b, at + 28);
  if (entry.method != 0 && entry.method != 8) return std::string(kErrAlgorithm);
  if (!fits(b, data_offset, entry.compressed_size)) return not_zip();
  if (entry.method == 0) {
    out = std::make_unique<StoredReader>(b, entry, data_offset);
  } else {
    out = std::make_unique<DeflateReader>(b, entry, data_offset);
  }
  return std::nullopt;
}

Error unzipBytes(Bytes archive, const std::string& destination, Files& files) {
  std::vector<ZipEntry> entries;
  if (Error e = read_central_directory(archive, entries)) return e;

  std::vector<char> buffer(kCopyBufferSize);
  for (const ZipEntry& entry : entries) {
    std::string name = entry.name;
    // Both separators are unified before the ".." test so that it covers either form. A name like
    // "a..b" is skipped too.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.find("..") != std::string::npos) continue;
    std::replace(name.begin(), name.end(), '/', kNativeSeparator);
    // join_path collapses the separators between destination and name, so a name "/etc/x" lands at
    // destination/etc/x.
    std::string target = join_path({destination, name});

    if (entry.is_directory()) {
      if (Error e = files.make_folders(target)) return e;
      continue;
    }
    if (Error e = files.make_folders(join_path({target, ".."}))) return e;

    std::unique_ptr<EntryReader> reader;
    if (Error e = EntryReader::open(archive, entry, reader)) return e;
    std::unique_ptr<OutFile> file;
    if (Error e = files.create_file(target, file)) return e;

    Error copy_error;
    for (;;) {
      std::size_t got = 0;
      if ((copy_error = reader->read(buffer.data(), buffer.size(), got))) break;
      if (got == 0) break;
      if ((copy_error = file->write(buffer.data(), got))) break;
    }
    (void)file->close();
    reader.reset();
    if (copy_error) return copy_error;
  }
  return std::nullopt;
}

}  // namespace vorlaine::installer
