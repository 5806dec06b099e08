// Small text helpers: strict number parsing, shortest round-trip decimals and
// CSV fields.
#ifndef CORVANE_RUN_TEXT_H_
#define CORVANE_RUN_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::run {

std::string_view trim(std::string_view text);

// The whole text (blanks around it allowed) as a number, or nothing.
std::optional<double> parseDouble(std::string_view text);
std::optional<long long> parseInteger(std::string_view text);

// The shortest decimal that reads back as the same double ("4", "0.1", "1e-07").
std::string formatNumber(double value);
std::string formatNumber(const std::optional<double> &value);  // "" when empty

// One CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(std::string_view text);
std::string csvLine(const std::vector<std::string> &fields);
// Splits one line (without its line end) into fields; quotes as csvField writes them.
std::vector<std::string> parseCsvLine(std::string_view line);

// At most `limit` bytes of `text` for a message, control bytes written as
// \xNN (\t, \n, \r and \0 by name) and "..." where it goes on, so that a
// hostile field neither floods the terminal nor cuts the message at a NUL.
std::string excerpt(std::string_view text, std::size_t limit = 40);

// The bounds on the files a run folder holds and corvane-cube reads beside a
// cube. The largest real ones are far below them: a 198-band run at every
// level from 150 down writes a selection.json of 1.5 MB and a selection.csv
// of 100 kB, whose longest line is under 70 bytes; a name file line is a path
// (at most 4096 bytes on Linux).
constexpr std::size_t kMaxTextFileBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 10;

// The whole of a file of at most `limit` bytes (a pipe or a device too, read
// only that far). Throws FileError naming `path` when it cannot be read or
// holds more, saying that no `what` ("file of a run folder") is that large.
std::string readBoundedFile(const std::string &path, std::size_t limit, const std::string &what);
// "64 MiB", "64 KiB", "100 bytes".
std::string sizeText(std::size_t bytes);

// The lines of a text without their line ends ("\n" or "\r\n"), in order;
// next() throws FileError naming `path` at a line longer than `maxLine`.
class LineReader {
 public:
  LineReader(std::string_view text, std::string path, std::size_t maxLine = kMaxLineBytes)
      : text_(text), path_(std::move(path)), maxLine_(maxLine) {}
  bool next(std::string_view &line);
  std::size_t number() const { return number_; }  // of the last line given, from 1

 private:
  std::string_view text_;
  std::string path_;
  std::size_t maxLine_;
  std::size_t at_ = 0, number_ = 0;
};

// "{a, b ,c}" -> {"a", "b", "c"}: a brace list as GDAL hands over ENVI header values.
std::vector<std::string> splitBraceList(std::string_view text);

}  // namespace corvane::run

#endif  // CORVANE_RUN_TEXT_H_
