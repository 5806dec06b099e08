/*
 * Reads text files up to a size bound, cuts them into lines and fields, converts numbers to and
 * from text, and makes arbitrary bytes presentable in messages. A text can pass from
 * readBoundedFile through LineReader, one line at a time, to parseCsvLine and the number parsers.
 * Bad numbers come back as an empty optional, while file and line-length trouble throws FileError.
 * trim and LineReader hand out views into the caller's characters, so the text must outlive
 * whatever they return.
 */
#include "run/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "run/corvane_run.h"

namespace corvane::run {

std::string_view trim(std::string_view text) {
  const char *blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  // `last` is the index of the last character kept, hence the + 1: " ab " gives first 1, last 2
  // and length 2.
  return text.substr(first, last - first + 1);
}

std::optional<double> parseDouble(std::string_view text) {
  // strtod needs a terminating NUL, which a view does not promise, so the text is copied.
  const std::string s(trim(text));
  if (s.empty()) return std::nullopt;
  // strtod sets errno on a range error but does not clear it on success; an ERANGE left by an
  // earlier call would refuse a good number.
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Stopping short of the end means something other than a number follows, as the x in "1.5x"; a
  // NUL inside the text stops it short as well.
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<long long> parseInteger(std::string_view text) {
  const std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  // from_chars takes a leading minus but no plus, so a plus is stepped over here.
  const char *begin = s.data() + (s.front() == '+' ? 1 : 0);
  // One sign at most: "+-5" is no number.
  if (begin != s.data() && (s.size() == 1 || s[1] == '-')) return std::nullopt;
  const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // A value beyond long long, such as 9223372036854775808, comes back as an error code and is
  // refused rather than clamped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string formatNumber(double value) {
  // to_chars may write a NaN with a sign or a payload; this keeps to one spelling.
  if (std::isnan(value)) return "nan";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

std::string formatNumber(const std::optional<double> &value) {
  return value ? formatNumber(*value) : std::string();
}

std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled: a"b is written as "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string csvLine(const std::vector<std::string> &fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    line += csvField(fields[i]);
  }
  line += '\n';
  return line;
}

std::vector<std::string> parseCsvLine(std::string_view line) {
  // Starting with one field makes n commas give n + 1 fields, so an empty line is one empty field.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 where there is none.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  std::size_t length = 0;
  // The range allowed for the second byte, which some lead bytes narrow; later bytes need only be
  // 0x80 to 0xbf.
  unsigned char low = 0x80, high = 0xbf;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  // Checked before the bytes after the lead are read, since the text may end inside a sequence.
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  return length;
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t limit) {
  // Control bytes and bytes that are not UTF-8 are shown escaped, so a message
  // stays one line of valid text whatever the file held.
  const char *hex = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  // The limit counts bytes of the input, not of the output: one escaped byte can take four
  // characters.
  while (i < text.size() && i < limit) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8Length(text, i);
      if (length > 0) {
        // Not in the middle of a character: one cut by the limit goes whole.
        if (i + length > limit) break;
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  if (i < text.size()) out += "...";
  return out;
}

// A larger unit is used only when it divides the size exactly, so nothing is rounded: 65536 is "64
// KiB" but 1536 stays "1536 bytes".
std::string sizeText(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (std::size_t{1} << 10) && bytes % (std::size_t{1} << 10) == 0)
    return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

// Closes its descriptor on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by when the number may belong to another
  // file.
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string readBoundedFile(const std::string &path, std::size_t limit, const std::string &what) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(path + ": cannot open it: " + std::strerror(errno));
  // Always throws, so neither of its two callers goes on past it.
  const auto refuse = [&] {
    throw FileError(path + ": holds more than " + sizeText(limit) + ", which no " + what +
                    " comes near; refused");
  };
  struct stat st {};
  // Only a regular file's st_size tells how much there is to read; for a pipe or a device the loop
  // below finds out.
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) > limit) refuse();
  // Room for all of it at once: growing by doubling would take twice the bound.
  std::string text;
  text.reserve(regular ? static_cast<std::size_t>(st.st_size) + 1 : limit + 1);
  char buffer[1 << 16];
  // One byte past the limit tells a file of exactly `limit` bytes from a larger one.
  while (text.size() <= limit) {
    // Never asks past limit + 1 bytes in total: with a limit of 10 and 8 bytes held, it asks for
    // 3.
    const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(path + ": cannot read it: " + std::strerror(errno));
    // Only a read of 0 bytes is the end; a shorter read than asked for is normal on a pipe.
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  refuse();
  return text;
}

bool LineReader::next(std::string_view &line) {
  if (at_ >= text_.size()) return false;
  std::size_t end = text_.find('\n', at_);
  if (end == std::string_view::npos) end = text_.size();
  line = text_.substr(at_, end - at_);
  // On a last line without "\n" this lands one past the size, which the >= at the top allows for.
  // "a\nb" and "a\nb\n" both give two lines.
  at_ = end + 1;
  ++number_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > maxLine_)
    throw FileError(path_ + ": line " + std::to_string(number_) + " is longer than " +
                    sizeText(maxLine_) + ", which no line of such a file comes near (it starts '" +
                    excerpt(line) + "'); refused");
  return true;
}

std::vector<std::string> splitBraceList(std::string_view text) {
  std::string_view body = trim(text);
  if (!body.empty() && body.front() == '{') body.remove_prefix(1);
  if (!body.empty() && body.back() == '}') body.remove_suffix(1);
  std::vector<std::string> items;
  if (trim(body).empty()) return items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = body.find(',', start);
    // Without a further comma the count is huge and substr cuts it at the end of the body. Empty
    // items are kept: "{a,,b}" gives three.
    items.emplace_back(trim(body.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace corvane::run
