// For the short waits that watch a flag instead of sleeping in the kernel.
#pragma once

namespace rorara {

// Tells the CPU the thread is spinning, so it yields to the sibling hardware thread.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace rorara
