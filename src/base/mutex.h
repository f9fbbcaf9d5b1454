// A mutex the thread-safety analysis knows (base/thread_annotations.h), and its scoped locks.
// The checked ways to hold one are base::MutexLock and std::lock_guard (specialised below).
// Mutex also meets the standard Lockable requirements, so std::unique_lock works with it, but
// the analysis does not see that lock, nor raw lock()/try_lock()/unlock() calls: data guarded
// by the mutex then reads as unguarded, so the analysis errs towards a finding, never past one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see the lock being
  // taken (a lock owned by an object that outlives the scope). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. The Wait calls release it while they block and hold it again
// when they return, as std::condition_variable does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <class Predicate>
  void Wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, ready);
  }
  // False when `timeout` passed and `ready` still says no.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout,
               Predicate ready) {
    return cv.wait_for(lock_, timeout, ready);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base

// std::lock_guard over a base::Mutex, as the analysis sees it: it holds the mutex for its
// scope, like MutexLock. Specialising a standard class template for a type of our own is
// allowed when it keeps the template's interface, as this one does.
namespace std {
template <>
class SCOPED_CAPABILITY lock_guard<base::Mutex> {
 public:
  using mutex_type = base::Mutex;
  explicit lock_guard(base::Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  lock_guard(base::Mutex& mu, adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~lock_guard() RELEASE() { mu_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  base::Mutex& mu_;
};
}  // namespace std
