// A writer-preferring readers-writer lock. glibc's std::shared_mutex lets new readers in while a
// writer waits, so a steady stream of readers can starve the single writer that applies every
// operation; this lock queues new readers behind a waiting writer instead. Usable with
// std::shared_lock and std::unique_lock. Not recursive: a thread that holds it in either mode
// must not take it again.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace quarvelle {

class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }

  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }
  bool try_lock() { return try_result(pthread_rwlock_trywrlock(&lock_), "pthread_rwlock_trywrlock"); }
  void unlock() { check(pthread_rwlock_unlock(&lock_), "pthread_rwlock_unlock"); }

  void lock_shared() { check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock"); }
  bool try_lock_shared() {
    return try_result(pthread_rwlock_tryrdlock(&lock_), "pthread_rwlock_tryrdlock");
  }
  void unlock_shared() { check(pthread_rwlock_unlock(&lock_), "pthread_rwlock_unlock"); }

 private:
  // A failure here (a thread taking the lock twice, too many readers) is a programming fault.
  static void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
  }
  static bool try_result(int rc, const char* what) {
    if (rc == 0) return true;
    if (rc == EBUSY) return false;
    throw std::system_error(rc, std::generic_category(), what);
  }

  pthread_rwlock_t lock_;
};

}  // namespace quarvelle
