/*
 * Returns freed heap memory to the system when resident size has grown enough since a remembered
 * mark. The size is read at construction and after each burst, and a failed reading never triggers
 * a trim.
 */
#include "driversdk/heap_trim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace driversdk {

std::optional<std::size_t> ResidentBytes() {
  // "size resident shared text lib data dt", in pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const char* end = buf + n;
  const char* p = buf;
  while (p < end && *p != ' ') ++p;  // past the size
  if (p == end) return std::nullopt;
  std::size_t pages = 0;
  if (std::from_chars(p + 1, end, pages).ec != std::errc()) return std::nullopt;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return std::nullopt;
  return pages * static_cast<std::size_t>(pageSize);
}

void TrimHeap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

HeapTrimmer::HeapTrimmer(std::size_t threshold) : HeapTrimmer(threshold, Hooks{}) {}

// mark_ is read through hooks_, so hooks_ must be declared before it in the class.
HeapTrimmer::HeapTrimmer(std::size_t threshold, Hooks hooks)
    : threshold_(threshold), hooks_(std::move(hooks)), mark_(hooks_.residentBytes()) {}

bool HeapTrimmer::AfterBurst() {
  const std::optional<std::size_t> now = hooks_.residentBytes();
  if (!now) return false;
  if (!mark_) {
    mark_ = now;
    return false;
  }
  // With a mark of 100 MiB and a threshold of 20 MiB, trimming starts at exactly 120 MiB.
  if (*now < *mark_ + threshold_) return false;
  hooks_.trim();
  // Measured again so that growth counts from what the trim left.
  mark_ = hooks_.residentBytes().value_or(*now);
  return true;
}

}  // namespace driversdk
