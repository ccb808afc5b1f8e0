// Running test code on a thread with a chosen stack, as the engine's own threads have 2 MiB: deep
// recursion that would pass on the test runner's 8 MiB main stack fails here as it would there.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace quarvelle {

inline void run_with_stack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kSmallStackBytes = 8u << 20;  // instrumented frames are several times larger
#else
inline constexpr size_t kSmallStackBytes = 2u << 20;
#endif

}  // namespace quarvelle
