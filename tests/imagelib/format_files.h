// Files of the library's kinds built byte by byte, and stdout capture, for the
// file-kind tests.
#ifndef CORVANE_TESTS_IMAGELIB_FORMAT_FILES_H_
#define CORVANE_TESTS_IMAGELIB_FORMAT_FILES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "imagelib/mirelda.h"

namespace formatfiles {

// What `action` prints on standard output.
inline std::string captureStdout(const std::function<void()> &action) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  action();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Every byte of an image's rows, top row first.
inline std::string imageBytes(int im) {
  const iImRecord &r = iImTable[im];
  std::string bytes;
  for (int y = 0; y < r.height; ++y)
    bytes.append(reinterpret_cast<const char *>(r.rows[y]),
                 static_cast<std::size_t>(r.width) * r.bytesPerPixel);
  return bytes;
}

// Sets every byte of an image's rows from `bytes`, which holds them all.
inline void setImageBytes(int im, const std::string &bytes) {
  const iImRecord &r = iImTable[im];
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * r.bytesPerPixel;
  for (int y = 0; y < r.height; ++y)
    bytes.copy(reinterpret_cast<char *>(r.rows[y]), rowBytes, y * rowBytes);
}

// n bytes 0, 1, 2, ... (mod 256) starting at `first`.
inline std::string byteRamp(std::size_t n, int first = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((first + i) & 0xFF);
  return s;
}

inline std::string le16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A TIFF directory entry: tag, field type, value count and the 4 bytes of its
// value field as they stand in the file.
struct TiffEntry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::string field;  // 4 bytes
};
constexpr std::uint16_t kShort = 3, kLong = 4;
inline TiffEntry shortEntry(std::uint16_t tag, std::uint16_t value) {
  return {tag, kShort, 1, le16(value) + le16(0)};
}
inline TiffEntry longEntry(std::uint16_t tag, std::uint32_t value) {
  return {tag, kLong, 1, le32(value)};
}

// One directory's bytes: entry count, entries, next directory offset.
inline std::string tiffDirectory(const std::vector<TiffEntry> &entries, std::uint32_t next) {
  std::string s = le16(static_cast<std::uint32_t>(entries.size()));
  for (const TiffEntry &e : entries) s += le16(e.tag) + le16(e.type) + le32(e.count) + e.field;
  return s + le32(next);
}

inline std::size_t tiffDirectoryBytes(std::size_t entries) { return 2 + 12 * entries + 4; }

// A little-endian, uncompressed, single-strip 16-bit RGB file: header, one
// directory at byte 8, the three BitsPerSample values, then the pixels.
inline std::string tiffRgb16(int width, int height, const std::string &pixels) {
  const std::size_t entryCount = 10;
  const std::uint32_t bitsAt = static_cast<std::uint32_t>(8 + tiffDirectoryBytes(entryCount));
  const std::uint32_t stripAt = bitsAt + 6;
  std::string s = "II*" + std::string(1, '\0') + le32(8);
  s += tiffDirectory({longEntry(256, width),
                      longEntry(257, height),
                      {258, kShort, 3, le32(bitsAt)},
                      shortEntry(259, 1),
                      shortEntry(262, 2),
                      longEntry(273, stripAt),
                      shortEntry(277, 3),
                      longEntry(278, height),
                      longEntry(279, static_cast<std::uint32_t>(pixels.size())),
                      shortEntry(284, 1)},
                     0);
  s += le16(16) + le16(16) + le16(16);
  return s + pixels;
}

// The offset of the pixels in a tiffRgb16 file.
inline std::uint32_t tiffRgb16StripOffset() {
  return static_cast<std::uint32_t>(8 + tiffDirectoryBytes(10) + 6);
}

}  // namespace formatfiles

#endif  // CORVANE_TESTS_IMAGELIB_FORMAT_FILES_H_
