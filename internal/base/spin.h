// For the short waits that watch a flag instead of sleeping in the kernel.
#pragma once

#include <chrono>

namespace rorara {

// Tells the CPU the thread is spinning, so it yields to the sibling hardware thread.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until done() holds or limit has passed; whether done() held.
template <class Done>
bool WatchFor(std::chrono::nanoseconds limit, Done done) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    CpuRelax();
  }
}

}  // namespace rorara
