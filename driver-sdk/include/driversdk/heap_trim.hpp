// Giving freed heap memory back to the system after a large burst of work.
//
// glibc keeps the pages of freed blocks. Blocks below its mmap threshold
// (which rises, up to 32 MiB, as large blocks are freed) come from its
// arenas, and an arena gives back by itself only a free stretch at its top,
// so a process that once held a large reply in many blocks stays that large.
// HeapTrimmer::AfterBurst, called where such a burst has ended and its memory
// is freed (the driver-message loop calls it after each reply), reads the
// process's resident memory and, when it stands `threshold` or more above
// where the last trim (or the construction) left it, hands every free page
// of every arena back at once (malloc_trim(0): the per-thread arenas too).
// The trim takes each arena's lock for a moment, so it runs only after such
// growth, never on the steady path. Where resident memory cannot be read
// (no /proc), or without glibc, nothing is trimmed.
//
// One object per calling thread: it is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace driversdk {

inline constexpr std::size_t kHeapTrimThreshold = std::size_t{1} << 20;  // 1 MiB

// The process's resident memory in bytes (/proc/self/statm); nothing when it
// cannot be read.
std::optional<std::size_t> ResidentBytes();
// Hands the heap's free pages back to the system (glibc's malloc_trim(0));
// does nothing elsewhere.
void TrimHeap();

class HeapTrimmer {
 public:
  // How the trimmer reads the resident memory and trims: the process's own
  // unless a test hands in others.
  struct Hooks {
    std::function<std::optional<std::size_t>()> residentBytes = ResidentBytes;
    std::function<void()> trim = TrimHeap;
  };

  explicit HeapTrimmer(std::size_t threshold = kHeapTrimThreshold);
  HeapTrimmer(std::size_t threshold, Hooks hooks);

  // Trims when resident memory has grown by the threshold since the last
  // trim; true when it did. The resident memory after the trim is the new
  // mark.
  bool AfterBurst();

 private:
  std::size_t threshold_;
  Hooks hooks_;
  std::optional<std::size_t> mark_;
};

}  // namespace driversdk
