// The generators' command lines: one name, then "--option N" pairs whose
// values are whole numbers from 1 to 100000.
#ifndef CORVANE_TOOLS_ARGUMENTS_H_
#define CORVANE_TOOLS_ARGUMENTS_H_

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace tools {

struct Arguments {
  std::string name;
  std::map<std::string, int> numbers;  // by option, "--bands" ...

  int get(const std::string &option, int fallback) const {
    const auto it = numbers.find(option);
    return it == numbers.end() ? fallback : it->second;
  }
};

// Anything else, or an option `known` does not hold, prints `usage` and exits 2.
template <typename Known>
Arguments parseArguments(int argc, char **argv, const Known &known, const char *usage) {
  const auto fail = [usage] {
    std::fprintf(stderr, "%s", usage);
    std::exit(2);
  };
  Arguments parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc || known.count(a) == 0) fail();
      char *end = nullptr;
      const char *text = argv[++i];
      const long v = std::strtol(text, &end, 10);
      if (end == text || *end != '\0' || v < 1 || v > 100000) fail();
      parsed.numbers[a] = static_cast<int>(v);
    } else if (parsed.name.empty()) {
      parsed.name = a;
    } else {
      fail();
    }
  }
  if (parsed.name.empty()) fail();
  return parsed;
}

}  // namespace tools

#endif  // CORVANE_TOOLS_ARGUMENTS_H_
