// How much memory this process can still take, and the check that a run fits
// in it before it allocates: a refusal that says why is better than being
// killed half-way by the kernel.
#include "core/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/corvane.h"

namespace corvane::memory {

namespace {

// Means "no figure" throughout the helpers: no limit set, or a file missing or not understood.
// AvailableMemory skips such a source instead of counting it as zero, so 0 keeps its own meaning
// of no room left.
constexpr std::int64_t kUnknown = -1;

std::int64_t pageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? size : 4096;
}

// Field `index` (from 0) of /proc/self/statm, in bytes.
std::int64_t statmBytes(int index) {
  std::ifstream in("/proc/self/statm");
  std::int64_t v = kUnknown;
  // Each read overwrites v, so index 5 takes six numbers and keeps the last. The fields count
  // pages, hence the multiplication.
  for (int k = 0; k <= index; ++k)
    if (!(in >> v)) return kUnknown;
  return v * pageSize();
}

// A soft limit of this process, or kUnknown when there is none.
std::int64_t softLimit(int resource) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kUnknown;
  // rlim_t is unsigned: a limit above the signed maximum would turn negative in a plain cast.
  return r.rlim_cur > static_cast<rlim_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(r.rlim_cur);
}

// A number from a one-line file ("max" and anything unreadable: kUnknown).
std::int64_t fileNumber(const std::string &path) {
  std::ifstream in(path);
  std::string word;
  // Digits only, because stoll alone would accept "12abc" as 12. A string of digits too long for
  // 64 bits passes here and is caught below.
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
    return kUnknown;
  try {
    return std::stoll(word);
  } catch (...) {
    return kUnknown;
  }
}

// The room left under the cgroup (v2) memory limits of this process and of
// every group above it.
std::int64_t cgroupRoom() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, path;
  // The v2 entry has the form "0::/a/b", and dropping three characters leaves "/a/b". Lines of v1
  // hierarchies start otherwise and are passed over.
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return kUnknown;
  std::int64_t room = kUnknown;
  // "/a/b" is followed by "/a" and then "", the root of the mount. The exit test sits at the end
  // so that the root is tried too; without it the empty path would repeat for ever.
  for (std::string p = path;; p = p.substr(0, p.find_last_of('/'))) {
    const std::string dir = "/sys/fs/cgroup" + (p == "/" ? std::string() : p);
    const std::int64_t max = fileNumber(dir + "/memory.max");
    const std::int64_t current = fileNumber(dir + "/memory.current");
    if (max != kUnknown && current != kUnknown) {
      const std::int64_t left = std::max<std::int64_t>(0, max - current);
      // The first figure replaces kUnknown outright, since a minimum taken with -1 would stay -1.
      room = room == kUnknown ? left : std::min(room, left);
    }
    if (p.empty() || p == "/" || p.find('/') == std::string::npos) break;
  }
  return room;
}

// MemAvailable plus free swap, from /proc/meminfo.
std::int64_t physicalRoom() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::int64_t value = 0, available = kUnknown, swapFree = 0;
  while (in >> key >> value) {
    // Drops the rest of the line, as some entries have no unit and reading one as a word would
    // swallow the next key.
    std::getline(in, unit);
    if (key == "MemAvailable:") available = value * 1024;
    if (key == "SwapFree:") swapFree = value * 1024;
  }
  // Without MemAvailable there is no estimate, while a missing SwapFree merely counts as no swap.
  return available == kUnknown ? kUnknown : available + swapFree;
}

}  // namespace

Room Available() {
  Room room;
  const auto consider = [&](std::int64_t bytes, const char *limit) {
    if (bytes == kUnknown) return;
    bytes = std::max<std::int64_t>(0, bytes);
    if (room.bytes == kUnknown || bytes < room.bytes) room = {bytes, limit};
  };
  const std::int64_t as = softLimit(RLIMIT_AS), size = statmBytes(0);
  if (as != kUnknown && size != kUnknown)
    consider(as - size, "its address-space limit (ulimit -v)");
  const std::int64_t data = softLimit(RLIMIT_DATA), dataSize = statmBytes(5);
  if (data != kUnknown && dataSize != kUnknown)
    consider(data - dataSize, "its data-size limit (ulimit -d)");
  consider(cgroupRoom(), "the memory limit of its control group");
  consider(physicalRoom(), "the memory and swap this machine has free");
  return room;
}

std::string Bytes(std::int64_t n) {
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return std::to_string(n) + (n == 1 ? " byte" : " bytes");
  double v = static_cast<double>(n) / 1024.0;
  int u = 0;
  // 10485760 bytes enter as 10240 KiB and leave as 10 with u = 1, printed "10 MiB"; 1536 bytes
  // give "1.5 KiB". The bound on u keeps the index inside units.
  while (v >= 1024.0 && u < 5) {
    v /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, v < 10.0 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return text;
}

void Check(const std::vector<Item> &items, std::int64_t given, const Room &room) {
  // In long double, so that no product or sum of absurd sizes can wrap.
  long double need = 0;
  std::string parts;
  for (const Item &item : items) {
    if (item.count <= 0 || item.bytesEach <= 0) continue;
    need += static_cast<long double>(item.count) * static_cast<long double>(item.bytesEach);
    parts += parts.empty() ? "" : "; ";
    parts += item.count == 1 ? item.what + ", " + Bytes(item.bytesEach)
                             : std::to_string(item.count) + " " + item.what + ", " +
                                   Bytes(item.bytesEach) + " each";
  }
  if (room.bytes < 0 || need <= static_cast<long double>(room.bytes)) return;

  const long double cap = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t needBytes =
      need >= cap ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(need);
  std::string message =
      "not enough memory: the run needs " + Bytes(needBytes) + " more (" + parts + ")";
  if (given > 0) message += " besides the " + Bytes(given) + " of bands it was given";
  message += ", but this process can have only " + Bytes(room.bytes) + " more, by " + room.limit;
  throw OutOfMemory(message);
}

void Check(const std::vector<Item> &items, std::int64_t given) {
  long double need = 0;
  for (const Item &item : items)
    if (item.count > 0 && item.bytesEach > 0)
      need += static_cast<long double>(item.count) * static_cast<long double>(item.bytesEach);
  if (need > static_cast<long double>(kSmallNeed)) Check(items, given, Available());
}

}  // namespace corvane::memory
