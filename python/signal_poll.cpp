#include "signal_poll.h"

#include <pythread.h>

#include <atomic>

namespace quarvelle::py {

namespace {

// The ident of the thread that runs signal handlers, looked up once (interpreter lock held).
unsigned long main_thread_ident() {
  static std::atomic<unsigned long> cached{0};
  unsigned long ident = cached.load(std::memory_order_relaxed);
  if (ident != 0) return ident;
  // A call may start while an exception is being raised (a close from a deallocator): that one
  // is kept aside and given back untouched.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  bool known = false;
  {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading
                     ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                     : PyRef();
    PyRef ident_obj = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    if (ident_obj) ident = PyLong_AsUnsignedLong(ident_obj.get());
    known = ident_obj && PyErr_Occurred() == nullptr;
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  // Without the answer, every thread polls: the handlers do nothing off the main thread.
  if (!known) return PyThread_get_thread_ident();
  cached.store(ident, std::memory_order_relaxed);
  return ident;
}

}  // namespace

SignalPoller::SignalPoller() : main_thread_(PyThread_get_thread_ident() == main_thread_ident()) {}

bool SignalPoller::stop_requested() {
  PyEval_RestoreThread(state_);
  const bool stop = PyErr_CheckSignals() < 0;
  if (stop) error_ = PyError::fetch();
  state_ = PyEval_SaveThread();
  return stop;
}

}  // namespace quarvelle::py
