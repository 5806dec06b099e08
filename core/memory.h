// Whether a run fits in the memory this process can still take, checked
// before it allocates: a refusal that says why is better than being killed
// half-way by the kernel. The core checks its matrices and tables; the run
// layer checks its 8-bit bands the same way.
#ifndef CORVANE_CORE_MEMORY_H_
#define CORVANE_CORE_MEMORY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::memory {

// One block of memory that a run is about to take.
struct Item {
  std::string what;  // "2 distance matrices", say
  std::int64_t count = 1;
  std::int64_t bytesEach = 0;
};

// The memory this process can still take and the limit that sets it; bytes
// is -1 when no limit is known.
struct Room {
  std::int64_t bytes = -1;
  std::string limit;
};

// The address-space and data-size limits, the control-group limits up the
// tree, and the free memory with the free swap: the smallest room left.
Room Available();

// Throws corvane::OutOfMemory, saying what the run needs and what it can
// have, when the items (with `given` bytes of bands already held) do not fit
// in `room`.
void Check(const std::vector<Item> &items, std::int64_t given, const Room &room);

// The same against Available(), which is only looked up for needs of more
// than kSmallNeed: a smaller one that does not fit fails to allocate, which
// is reported as OutOfMemory all the same.
constexpr std::int64_t kSmallNeed = std::int64_t{32} << 20;
void Check(const std::vector<Item> &items, std::int64_t given);

// "1.5 GiB", "260 KiB", "12 bytes".
std::string Bytes(std::int64_t n);

}  // namespace corvane::memory

#endif  // CORVANE_CORE_MEMORY_H_
