// Clang thread-safety annotations; they compile to nothing elsewhere, so the
// locking discipline stays checkable with -Wthread-safety.
#pragma once

#if defined(__clang__)
#define KELTO_TSA(x) __attribute__((x))
#else
#define KELTO_TSA(x)
#endif

#define CAPABILITY(x) KELTO_TSA(capability(x))
#define SCOPED_CAPABILITY KELTO_TSA(scoped_lockable)
#define GUARDED_BY(x) KELTO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KELTO_TSA(pt_guarded_by(x))
#define ACQUIRE(...) KELTO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELTO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELTO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) KELTO_TSA(requires_capability(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) KELTO_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KELTO_TSA(no_thread_safety_analysis)
#define ASSERT_CAPABILITY(x) KELTO_TSA(assert_capability(x))
// Lock order: a lock declared ACQUIRED_BEFORE another is always taken first
// when a thread holds both (checked by clang's -Wthread-safety-beta).
#define ACQUIRED_BEFORE(...) KELTO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KELTO_TSA(acquired_after(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) KELTO_TSA(requires_shared_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KELTO_TSA(lock_returned(x))
