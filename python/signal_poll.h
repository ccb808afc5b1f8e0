// The interruption of engine calls by signals. While an engine call runs with the interpreter
// lock released, the calling thread's poller (core/interrupt.h) takes the lock back for a moment
// every few tens of milliseconds and runs the interpreter's signal handlers; when one raises (the
// default SIGINT handler raises KeyboardInterrupt), the engine call ends and the handler's
// exception is what the Python call raises. Only the main thread runs signal handlers, so calls
// on other threads are not polled.
#pragma once

#include <optional>
#include <utility>

#include "binding.h"
#include "core/interrupt.h"

namespace quarvelle::py {

class SignalPoller final : public InterruptPoller {
 public:
  // Made with the interpreter lock held, before it is released; `state` is the thread state the
  // release hands back, filled in by the caller right after.
  SignalPoller();

  void set_thread_state(PyThreadState* state) { state_ = state; }
  PyThreadState* thread_state() const { return state_; }
  // Null on threads that never run signal handlers: nothing to install.
  InterruptPoller* active() { return main_thread_ ? this : nullptr; }

  bool stop_requested() override;

  // The handler's exception, once the poller said stop. Interpreter lock held.
  std::optional<PyError> take_error() { return std::exchange(error_, std::nullopt); }

 private:
  PyThreadState* state_ = nullptr;
  bool main_thread_ = false;
  std::optional<PyError> error_;
};

}  // namespace quarvelle::py
