// The server's one mutex type and its scoped lock, annotated for clang's
// thread-safety analysis: a member declared GUARDED_BY(mutex_) may be read or
// written only while mutex_ is held, and a function marked REQUIRES(mutex_)
// only called so. CI compiles the server with -Wthread-safety -Werror
// (scripts/thread-safety.sh); GCC ignores the attributes.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BRAX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRAX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRAX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRAX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRAX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRAX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BRAX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BRAX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BRAX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRAX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace brax::server {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction. unlock() and lock() are
// for a condition variable's wait (ConditionVariable below), which lets go
// of the mutex while it sleeps.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Waits with a MutexLock: wait(lock) and wait_for(lock, time) return with
// the lock held again. Conditions are checked by the caller in a loop around
// the wait, where the analysis sees the lock held.
using ConditionVariable = std::condition_variable_any;

}  // namespace brax::server
