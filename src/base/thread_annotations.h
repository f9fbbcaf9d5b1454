// Lock annotations that clang's -Wthread-safety analysis checks at compile time. Other
// compilers see nothing. The annotated lock type is base::Mutex (base/mutex.h); std::mutex
// carries no annotations, so data guarded by one is not checked.
//
//   int count_ GUARDED_BY(mu_);           read or written only while mu_ is held
//   void FlushLocked() REQUIRES(mu_);     the caller holds mu_
//   void Publish() EXCLUDES(mu_);         the caller must not hold mu_ (it takes it)
//
// Lambdas run under a lock (condition-variable predicates) say so with REQUIRES too:
//   lock.Wait(cv_, [this]() REQUIRES(mu_) { return ready_; });
#pragma once

#if defined(__clang__)
#define DORVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DORVIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DORVIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DORVIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DORVIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DORVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DORVIK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DORVIK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DORVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DORVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DORVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DORVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DORVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DORVIK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) DORVIK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DORVIK_THREAD_ANNOTATION(no_thread_safety_analysis)
