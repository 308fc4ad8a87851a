// Builds ZIP archives for the installer tests: local headers, central
// directory and end records written by hand, deflate through zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlaine::installer::testing {

// One archive entry; build reads every field, and the optional ones replace values it would
// otherwise compute, so a test can write an archive that disagrees with itself.
struct ZipItem {
  std::string name;
  std::string data;
  std::uint16_t method = 8;            // 0 stored, 8 deflate, anything else as it is
  std::uint16_t flags = 0;             // bit 3 is set by `descriptor`
  std::uint8_t creator = 3;            // Unix
  // Unix mode 0100644 (regular file, rw-r--r--) in the high 16 bits of the external attributes.
  std::uint32_t external = 0100644u << 16;
  bool descriptor = false;             // sizes and CRC behind the data
  bool zip64 = false;                  // sizes and offset in the ZIP64 extra field
  // When set, goes into the local header, the central header and the descriptor (unless
  // descriptor_crc is set) in place of crc_of(data).
  std::optional<std::uint32_t> crc;    // a wrong CRC in the headers
  std::optional<std::uint32_t> descriptor_crc;  // a wrong CRC in the descriptor only
  // Replaces only the written body; the CRC and uncompressed size still come from data, so any
  // bytes can be paired with headers that describe data.
  std::optional<std::string> stored_bytes;      // the entry's bytes as they stand in the archive
};

// Returns data as a raw deflate stream: the negative window bits drop the zlib header and trailer,
// as ZIP method 8 needs, and deflateBound sizes the buffer so one Z_FINISH call must finish; any
// other result throws.
inline std::string deflate_raw(const std::string& data) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// CRC-32 of data starting from 0, the value the ZIP headers and the descriptor carry.
inline std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

class ZipWriter {
 public:
  // Appends the low 16 bits little-endian and drops the rest; u32 and u64 chain it, so u32(out,
  // 0x04034b50) writes 50 4B 03 04.
  void u16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  void u32(std::string& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  }
  void u64(std::string& out, std::uint64_t v) {
    u32(out, static_cast<std::uint32_t>(v));
    u32(out, static_cast<std::uint32_t>(v >> 32));
  }

  // `zip64_end` writes the ZIP64 end record and its locator, with the plain
  // end record's fields saturated.
  std::string build(const std::vector<ZipItem>& items, const std::string& comment = "", bool zip64_end = false) {
    std::string out;
    std::string central;
    for (const ZipItem& item : items) {
      // stored_bytes wins, then method 8 deflates, and method 0 or any other method writes data
      // unchanged.
      std::string body = item.stored_bytes ? *item.stored_bytes : item.method == 8 ? deflate_raw(item.data) : item.data;
      std::uint32_t crc = item.crc ? *item.crc : crc_of(item.data);
      std::uint16_t flags = item.flags | (item.descriptor ? 0x8 : 0);
      // Offset of this entry's local header from the archive start, kept for the central header
      // and the ZIP64 extra field.
      std::uint64_t offset = out.size();
      std::string extra;
      // ZIP64 extended-information field: ID 1 and 24 data bytes holding uncompressed size,
      // compressed size and header offset as 64-bit values; both headers carry the same field.
      if (item.zip64) {
        u16(extra, 0x0001);
        u16(extra, 24);
        u64(extra, item.data.size());
        u64(extra, body.size());
        u64(extra, offset);
      }
      // For ZIP64 items every 32-bit size is saturated to 0xFFFFFFFF, so a reader must take the
      // value from the extra field.
      auto size32 = [&](std::uint64_t v) { return item.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); };

      u32(out, 0x04034b50);
      // Version needed is 45 for ZIP64 entries and 20 otherwise, repeated in the central header.
      u16(out, item.zip64 ? 45 : 20);
      u16(out, flags);
      u16(out, item.method);
      u16(out, 0);
      u16(out, 0x21);
      // With a descriptor the local CRC is 0 and, for non-ZIP64 items, both sizes are 0; ZIP64
      // items keep the saturated sizes instead.
      u32(out, item.descriptor ? 0 : crc);
      u32(out, item.descriptor && !item.zip64 ? 0 : size32(body.size()));
      u32(out, item.descriptor && !item.zip64 ? 0 : size32(item.data.size()));
      u16(out, static_cast<std::uint32_t>(item.name.size()));
      u16(out, static_cast<std::uint32_t>(extra.size()));
      out += item.name;
      out += extra;
      out += body;
      // Data descriptor with its signature after the body; its sizes take 8 bytes each for ZIP64
      // items and 4 bytes otherwise.
      if (item.descriptor) {
        u32(out, 0x08074b50);
        u32(out, item.descriptor_crc ? *item.descriptor_crc : crc);
        if (item.zip64) {
          u64(out, body.size());
          u64(out, item.data.size());
        } else {
          u32(out, static_cast<std::uint32_t>(body.size()));
          u32(out, static_cast<std::uint32_t>(item.data.size()));
        }
      }

      u32(central, 0x02014b50);
      // Version made by: creator in the high byte and 20 in the low, so the default creator 3
      // gives 0x0314.
      u16(central, (static_cast<std::uint32_t>(item.creator) << 8) | 20);
      u16(central, item.zip64 ? 45 : 20);
      u16(central, flags);
      u16(central, item.method);
      u16(central, 0);
      u16(central, 0x21);
      // The central header always carries crc, so descriptor_crc makes only the descriptor
      // disagree.
      u32(central, crc);
      u32(central, size32(body.size()));
      u32(central, size32(item.data.size()));
      u16(central, static_cast<std::uint32_t>(item.name.size()));
      u16(central, static_cast<std::uint32_t>(extra.size()));
      // Comment length, disk number and internal attributes are all 0.
      u16(central, 0);
      u16(central, 0);
      u16(central, 0);
      u32(central, item.external);
      u32(central, item.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
      central += item.name;
      central += extra;
    }
    // The central directory starts right after the last entry; this offset goes into both end
    // records.
    std::uint64_t directory_offset = out.size();
    out += central;
    if (zip64_end) {
      // ZIP64 end record, then its locator pointing back at end64; the size field 44 counts the
      // bytes after that field.
      std::uint64_t end64 = out.size();
      u32(out, 0x06064b50);
      u64(out, 44);
      u16(out, 45);
      u16(out, 45);
      u32(out, 0);
      u32(out, 0);
      u64(out, items.size());
      u64(out, items.size());
      u64(out, central.size());
      u64(out, directory_offset);
      u32(out, 0x07064b50);
      u32(out, 0);
      u64(out, end64);
      u32(out, 1);
    }
    // The plain end record is always written last; with zip64_end its counts, size and offset are
    // saturated so readers follow the locator instead.
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
    u16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
    u32(out, zip64_end ? 0xFFFFFFFFu : static_cast<std::uint32_t>(central.size()));
    u32(out, zip64_end ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory_offset));
    u16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return out;
  }
};

// Builds with a fresh writer; ZipWriter holds no state between calls, so this is the same as
// calling build directly.
inline std::string make_zip(const std::vector<ZipItem>& items, const std::string& comment = "", bool zip64_end = false) {
  return ZipWriter().build(items, comment, zip64_end);
}

}  // namespace vorlaine::installer::testing
