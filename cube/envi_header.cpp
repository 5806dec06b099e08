/*
 * Turns the text of an ENVI header into checked values and holds a data file's size to them.
 * ReadEnviHeader has readFields cut the text into keys and values, then looks up the keys it
 * knows; other keys are passed over. The first value that does not fit throws, so a returned
 * EnviHeader has passed all the checks. Its dataBytes is the size CheckEnviDataSize compares with
 * the file.
 */
#include "cube/envi_header.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <utility>

#include "cube/errors.h"
#include "run/text.h"

namespace cube {
namespace {

using corvane::run::excerpt;
using corvane::run::LineReader;
using corvane::run::parseDouble;
using corvane::run::splitBraceList;
using corvane::run::trim;

// One "key = value" of the header; a brace list may run over several lines.
struct Field {
  std::string key;  // lower case, blanks as one space
  std::string value;
  // Where the field starts, taken before the further lines of a brace list are read.
  std::size_t line;
};

// Lets keys be compared as plain strings: "Header \t Offset" becomes "header offset".
std::string normalKey(std::string_view key) {
  std::string out;
  for (char c : trim(key)) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::vector<Field> readFields(std::string_view text, const std::string &path) {
  LineReader reader(text, path, kMaxHeaderLineBytes);
  std::string_view line;
  if (!reader.next(line) || !trim(line).starts_with("ENVI"))
    throw Error(path + ": not an ENVI header (its first line is not ENVI)");
  std::vector<Field> fields;
  while (reader.next(line)) {
    const std::string_view t = trim(line);
    // ENVI's comments; lines without "=" say nothing GDAL reads either.
    if (t.empty() || t.front() == ';') continue;
    // Splits at the first "=", so a value may hold more of them.
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    Field f{normalKey(t.substr(0, eq)), std::string(trim(t.substr(eq + 1))), reader.number()};
    // Lines are joined until a "}" turns up, with a newline between them so that entries on two
    // lines do not run together. Inside a list, a line starting with ";" is no comment but part of
    // the value.
    if (f.value.starts_with('{')) {
      while (f.value.find('}') == std::string::npos) {
        if (!reader.next(line))
          throw Error(path + ": the list of '" + excerpt(f.key) + "' (line " +
                      std::to_string(f.line) + ") is never closed with }");
        f.value += '\n';
        f.value += line;
      }
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

// The one field of that name, or none; a field given twice is refused, since
// which of the two GDAL takes is not for the user to guess.
const Field *find(const std::vector<Field> &fields, const char *key, const std::string &path) {
  const Field *found = nullptr;
  for (const Field &f : fields) {
    if (f.key != key) continue;
    if (found != nullptr)
      throw Error(path + ": '" + key + "' is given twice (lines " + std::to_string(found->line) +
                  " and " + std::to_string(f.line) + ")");
    found = &f;
  }
  return found;
}

std::string quoted(const Field &f) { return f.key + " = '" + excerpt(f.value) + "'"; }

// Plain digits, nothing else: "1e12" is no size, whatever atoi makes of it.
std::optional<std::uint64_t> digits(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot pass max or wrap. With max 2147483647 and v
    // 214748364, a 7 still fits, but for an 8 the limit falls to 214748363 and the text is
    // refused. max must be at least 9, or max - d would wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// For fields a header must have. The limit of INT_MAX makes the cast to int exact.
int size(const std::vector<Field> &fields, const char *key, const std::string &path) {
  const Field *f = find(fields, key, path);
  if (f == nullptr) throw Error(path + ": the header gives no '" + key + "'");
  const auto v = digits(f->value, INT_MAX);
  if (!v || *v == 0)
    throw Error(path + ": " + quoted(*f) + " is not a whole number from 1 to " +
                std::to_string(INT_MAX));
  return static_cast<int>(*v);
}

// ENVI's data types and the bytes of a sample of each.
int bytesOfType(std::uint64_t code) {
  switch (code) {
    case 1:
      return 1;
    case 2:
    case 12:
      return 2;
    case 3:
    case 4:
    case 13:
      return 4;
    case 5:
    case 6:
    case 14:
    case 15:
      return 8;
    case 9:
      return 16;
    // 0 stands for a code outside the table, such as 7; ReadEnviHeader turns it into an error.
    default:
      return 0;
  }
}

// 0 or 1, as a number may write them ("1", "1.0", "1e0"); not "-0", NaN or junk.
std::optional<bool> flag(std::string_view text) {
  // "-0" would parse to a value equal to 0, so the sign is refused up front. NaN equals neither 0
  // nor 1 and fails the test below.
  if (text.empty() || text.front() == '-') return std::nullopt;
  const auto v = parseDouble(text);
  if (!v || !(*v == 0 || *v == 1)) return std::nullopt;
  return *v == 1;
}

}  // namespace

// UINT64_MAX stands for overflow. For example, 100 samples, 50 lines, 10 bands of 2 bytes and an
// offset of 512 give 100000 + 512 = 100512.
std::uint64_t EnviHeader::dataBytes() const {
  std::uint64_t n = 0;
  // Each factor is below 2^31 and offset below 2^63: only the last steps can wrap.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(samples), static_cast<std::uint64_t>(lines),
                             &n) ||
      __builtin_mul_overflow(n, static_cast<std::uint64_t>(bands), &n) ||
      __builtin_mul_overflow(n, static_cast<std::uint64_t>(sampleBytes), &n) ||
      __builtin_add_overflow(n, offset, &n))
    return UINT64_MAX;
  return n;
}

EnviHeader ReadEnviHeader(std::string_view text, const std::string &path) {
  const std::vector<Field> fields = readFields(text, path);
  EnviHeader h;
  h.samples = size(fields, "samples", path);
  h.lines = size(fields, "lines", path);
  h.bands = size(fields, "bands", path);

  if (const Field *f = find(fields, "header offset", path)) {
    const auto v = digits(f->value, INT64_MAX);
    if (!v) throw Error(path + ": " + quoted(*f) + " is not a whole number of bytes, 0 or more");
    h.offset = *v;
  }
  const Field *type = find(fields, "data type", path);
  if (type == nullptr) throw Error(path + ": the header gives no 'data type'");
  // A code that is no number also ends as sampleBytes 0 and throws, so code surely holds a value
  // where it is dereferenced below.
  const auto code = digits(type->value, 99);
  h.sampleBytes = code ? bytesOfType(*code) : 0;
  if (h.sampleBytes == 0)
    throw Error(path + ": " + quoted(*type) +
                " is not a type ENVI defines (1 to 6, 9 or 12 to 15)");
  h.dataType = static_cast<int>(*code);

  // Compared as text, so "01" is refused; without the field the order stays little-endian.
  if (const Field *f = find(fields, "byte order", path)) {
    if (f->value != "0" && f->value != "1")
      throw Error(path + ": " + quoted(*f) + " is not 0 (little-endian) or 1 (big-endian)");
    h.bigEndian = f->value == "1";
  }
  h.interleave = "bsq";  // ENVI's and GDAL's default
  if (const Field *f = find(fields, "interleave", path)) {
    std::string v = f->value;
    for (char &c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v != "bsq" && v != "bil" && v != "bip")
      throw Error(path + ": " + quoted(*f) + " is not bsq, bil or bip");
    h.interleave = v;
  }
  // The number of entries is not held to bands here; Cube::describeBands ignores a list of the
  // wrong length with a warning.
  if (const Field *f = find(fields, "bbl", path)) {
    const std::vector<std::string> entries = splitBraceList(f->value);
    std::vector<bool> good;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto v = flag(entries[i]);
      if (!v)
        throw Error(path + ": bbl entry " + std::to_string(i + 1) + " is '" + excerpt(entries[i]) +
                    "', not 0 (a bad band) or 1 (a good one)");
      good.push_back(*v);
    }
    h.goodBands = std::move(good);
  }
  // Stops the overflow mark here, before it could be taken for a real size.
  if (h.dataBytes() == UINT64_MAX)
    throw Error(path + ": the header describes more data than a file can hold");
  return h;
}

std::string CheckEnviDataSize(const EnviHeader &header, std::uint64_t size,
                              const std::string &where) {
  const std::uint64_t needed = header.dataBytes();
  // GDAL would read the missing end as zeros, silently.
  if (size < needed)
    throw Error(where + ": the data file holds " + std::to_string(size) +
                " bytes, but its header describes " + std::to_string(needed));
  // Past the throw size is at least needed, so the subtraction below cannot wrap: 100600 bytes
  // against 100512 reports 88 left over.
  if (size == needed) return "";
  return where + ": the data file holds " + std::to_string(size) + " bytes, more than the " +
         std::to_string(needed) + " its header describes; the " + std::to_string(size - needed) +
         " bytes past them are not read";
}

}  // namespace cube
