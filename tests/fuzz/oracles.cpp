#include "tests/fuzz/oracles.h"

#include <climits>
#include <set>
#include <string>

namespace corvane_fuzz {

namespace {

// Leading white space, a sign, then digits up to the first other character;
// false for a value outside int.
bool decimal(const std::string &text, int *value) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > 1LL + INT_MAX) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

NppmHeader nppmHeader(const std::uint8_t *data, std::size_t size) {
  NppmHeader h;
  std::size_t at = 0;
  // Line 1: at most 38 characters, then its newline.
  std::string line1;
  for (;;) {
    if (at == size) return h;
    const char c = static_cast<char>(data[at++]);
    if (c == '\n') break;
    line1 += c;
    if (line1.size() > 38) return h;
  }
  while (at < size && data[at] <= ' ') ++at;
  if (at == size) return h;
  // Line 2: at most 38 characters before a newline or carriage return.
  std::string line2;
  for (;;) {
    if (at == size) return h;
    const char c = static_cast<char>(data[at++]);
    if (c == '\n' || c == '\r') break;
    if (line2.size() == 38) return h;
    line2 += c;
  }
  // The data offset: just past the third newline of the file.
  int newlines = 0;
  std::size_t offset = 0;
  while (newlines < 3) {
    if (offset == size) return h;
    if (data[offset++] == '\n') ++newlines;
  }
  // Words of line 2 split at single blanks: the second is the width, the
  // fourth, to the end of the line, the height.
  std::size_t blanks[3];
  int found = 0;
  for (std::size_t i = 0; i < line2.size() && found < 3; ++i)
    if (line2[i] == ' ') blanks[found++] = i;
  std::string widthText, heightText;
  if (found >= 1)
    widthText =
        line2.substr(blanks[0] + 1, found >= 2 ? blanks[1] - blanks[0] - 1 : std::string::npos);
  if (found == 3) heightText = line2.substr(blanks[2] + 1);
  if (widthText.size() > 19 || heightText.size() > 19) return h;
  int w = 0, hh = 0;
  if (!decimal(widthText, &w) || !decimal(heightText, &hh)) return h;
  h.width = w;
  h.height = hh;
  h.offset = static_cast<int>(offset);
  h.colourFlag = line1.find(".G") == std::string::npos ? 1 : 0;
  h.result = (w == 0 || hh == 0) ? 0 : 1;
  return h;
}

TiffFields tiffFields(const std::uint8_t *data, std::size_t size) {
  TiffFields t;
  // One little-endian number as ReadHEX reads it: the bytes that exist, the
  // rest 0, and a short read counted.
  auto number = [&](long long offset, int length) -> int {
    unsigned int v = 0;
    int got = 0;
    for (int i = 0; i < length; ++i) {
      const long long at = offset + i;
      if (offset < 0 || at >= static_cast<long long>(size)) break;
      v |= static_cast<unsigned int>(data[at]) << (8 * i);
      ++got;
    }
    if (got < length) ++t.shortReads;
    return static_cast<int>(v);
  };
  std::set<int> seen;
  int d = number(4, 4);
  // The chain stops at 0, at a directory already walked, or after 1000.
  while (seen.size() < 1000 && seen.insert(d).second) {
    const int n = number(d, 2);
    for (int k = 0; k < n; ++k) {
      const long long e = static_cast<long long>(d) + 2 + 12LL * k;
      const int tag = number(e, 2);
      const int value4 = number(e + 8, 4);
      const int value2 = number(e + 8, 2);
      if (tag == 256) t.width = value4;
      if (tag == 257) t.height = value4;
      if (tag == 273) t.stripOffset = value4;
      if (tag == 258) t.bitsPerSample = static_cast<unsigned short>(value2);
      if (tag == 284) t.planarConfig = static_cast<short>(value4);
    }
    d = number(static_cast<long long>(d) + 2 + 12LL * n, 4);
    if (d == 0) break;
  }
  return t;
}

}  // namespace corvane_fuzz
