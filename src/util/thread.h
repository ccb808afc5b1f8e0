// The one way the engine starts a thread of its own: a 2 MiB stack, an optional name (Linux keeps
// 15 bytes of it, so longer names are cut, never refused), and a join that tells whether the body
// ended by an exception. No exception crosses the thread boundary: the body's exception is caught
// and kept as a message for whoever joins.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvelle {

inline constexpr size_t kEngineThreadStackBytes = 2 * 1024 * 1024;
inline constexpr size_t kThreadNameMaxBytes = 15;

// The first 15 bytes of `name`: what the kernel keeps of a thread name.
std::string cut_thread_name(std::string_view name);

class EngineThread {
 public:
  // Starts `body` on a new thread. An empty name leaves the thread unnamed. Failure to create the
  // thread is an IoError carrying the platform error.
  static EngineThread spawn(std::function<void()> body, std::string_view name = {});

  EngineThread() = default;
  EngineThread(EngineThread&& other) noexcept;
  EngineThread& operator=(EngineThread&& other) noexcept;
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;
  // A thread still running is joined, never detached: engine threads must not outlive what they
  // work on.
  ~EngineThread();

  bool joinable() const { return started_; }
  // Waits for the body to end. Returns the message of the exception that ended it, or nothing
  // when it returned normally.
  std::optional<std::string> join();

  // The body and its outcome, shared by the handle and the running thread.
  struct Shared;

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarvelle
