/*
 * Runs a function on a pthread with a fixed stack size and hands its outcome to whoever joins.
 * spawn puts the body in a block held by both the handle and the thread. The thread leaves an
 * exception's message there, and join reads it once the thread has ended. A move passes on the
 * duty to join, which the destructor otherwise carries out.
 */
#include "util/thread.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "core/engine_error.h"

namespace quarvelle {

struct EngineThread::Shared {
  std::function<void()> body;
  std::optional<std::string> failure;
};

namespace {

void* run_engine_thread(void* arg) {
  // The thread owns one reference to the shared block until it ends.
  auto* holder = static_cast<std::shared_ptr<EngineThread::Shared>*>(arg);
  std::shared_ptr<EngineThread::Shared> shared = std::move(*holder);
  delete holder;
  try {
    shared->body();
  } catch (const std::exception& e) {
    shared->failure = e.what();
  } catch (...) {
    shared->failure = "unknown exception";
  }
  // Destroys the body's captures on this thread, before join can return; the handle's reference
  // would otherwise keep them alive as long as the handle.
  shared->body = nullptr;
  return nullptr;
}

}  // namespace

std::string cut_thread_name(std::string_view name) {
  return std::string(name.substr(0, kThreadNameMaxBytes));
}

EngineThread EngineThread::spawn(std::function<void()> body, std::string_view name) {
  auto shared = std::make_shared<Shared>();
  shared->body = std::move(body);

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) throw EngineError::io_from_errno(rc);
  if (int rc = pthread_attr_setstacksize(&attr, kEngineThreadStackBytes); rc != 0) {
    pthread_attr_destroy(&attr);
    throw EngineError::io_from_errno(rc);
  }
  // pthread_create passes one raw pointer, so the reference travels in a heap cell: the new thread
  // deletes it, or the failure branch below does when no thread started.
  auto* holder = new std::shared_ptr<Shared>(shared);
  pthread_t handle{};
  const int rc = pthread_create(&handle, &attr, &run_engine_thread, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    throw EngineError::io_from_errno(rc);
  }
  if (!name.empty()) {
    // A name the kernel refuses only costs the diagnostic; the thread runs regardless.
    (void)pthread_setname_np(handle, cut_thread_name(name).c_str());
  }
  EngineThread thread;
  thread.handle_ = static_cast<unsigned long>(handle);
  thread.started_ = true;
  thread.shared_ = std::move(shared);
  return thread;
}

EngineThread::EngineThread(EngineThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)),
      shared_(std::move(other.shared_)) {}

// Blocks until the thread held so far has ended, and drops its failure message.
EngineThread& EngineThread::operator=(EngineThread&& other) noexcept {
  if (this != &other) {
    if (started_) (void)join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

EngineThread::~EngineThread() {
  if (started_) (void)join();
}

// A second call returns nothing, even after a failure. pthread_join orders the thread's writes
// before this read, so the message needs no lock.
std::optional<std::string> EngineThread::join() {
  if (!started_) return std::nullopt;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
  return shared_->failure;
}

}  // namespace quarvelle
