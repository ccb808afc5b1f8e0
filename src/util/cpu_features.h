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

// Whether the CPU has the popcnt instruction (where the baseline counts bits in a library call);
// asked once.
inline bool cpu_has_popcnt() {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();  // not left to libgcc's constructor: a caller may run before it
    return __builtin_cpu_supports("popcnt");
  }();
  return has;
#else
  return false;
#endif
}

// Whether pext and pdep are single fast instructions here: BMI2, and not one of the AMD families
// (15h, 17h) that run them in microcode at up to hundreds of cycles each, far slower than the
// shifts they would replace.
inline bool cpu_has_fast_pext() {
#if defined(__x86_64__)
  static const bool fast = cpu_has_bmi2() && !__builtin_cpu_is("amdfam15h") && !__builtin_cpu_is("amdfam17h");
  return fast;
#else
  return false;
#endif
}

}  // namespace quarvelle
