// Small text helpers: strict number parsing, shortest round-trip decimals and
// CSV fields.
#ifndef CORVANE_RUN_TEXT_H_
#define CORVANE_RUN_TEXT_H_

#include <optional>
#include <string>
#include <string_view>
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

// "{a, b ,c}" -> {"a", "b", "c"}: a brace list as GDAL hands over ENVI header values.
std::vector<std::string> splitBraceList(std::string_view text);

}  // namespace corvane::run

#endif  // CORVANE_RUN_TEXT_H_
