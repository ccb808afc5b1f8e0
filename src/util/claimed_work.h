// Work that runs once, on whichever thread claims it first: a pool worker that takes it up, or a
// thread that needs it done and finds it not yet begun. The other side waits for it, or leaves it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace quarvelle {

class ClaimedWork {
 public:
  explicit ClaimedWork(std::function<void()> work) : work_(std::move(work)) {}
  ClaimedWork(const ClaimedWork&) = delete;
  ClaimedWork& operator=(const ClaimedWork&) = delete;

  // Whether this call claimed the work, which its caller must then run(); false once anyone has.
  bool claim() { return !claimed_.exchange(true); }

  // Runs the work for the one that claimed it, keeping its exception for error().
  void run() {
    try {
      work_();
    } catch (...) {
      error_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    finished_.notify_all();
  }

  // Returns once the claimer's run() has ended.
  void wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_; });
  }

  // The work's exception, read after run() or wait().
  std::exception_ptr error() const { return error_; }

 private:
  std::function<void()> work_;
  std::atomic<bool> claimed_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::exception_ptr error_;
};

}  // namespace quarvelle
