// What the CPU running the process offers beyond the baseline the build targets. The build stays
// portable (no -march for the build machine): a kernel compiled for a wider instruction set is
// chosen at run time, and only where this says the CPU runs it.
#pragma once

namespace quarvelle {

// Whether the CPU runs BMI1 and BMI2 (tzcnt, bzhi, pext, shlx and the rest); asked once.
inline bool cpu_has_bmi2() {
#if defined(__x86_64__)
  static const bool has = [] {
    // Not left to libgcc's constructor: a caller may run before it.
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace quarvelle
