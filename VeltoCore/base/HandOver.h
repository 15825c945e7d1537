#pragma once

// Objects handed between threads through a queue that ThreadSanitizer cannot see into (one inside a library
// not built for it, such as Qt's posted events): the sender marks the object handed over once it is complete,
// the receiver marks it taken before it reads it. In other builds both do nothing.

#if defined(__SANITIZE_THREAD__)
#define VELTO_SEES_HAND_OVERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELTO_SEES_HAND_OVERS 1
#endif
#endif

#ifdef VELTO_SEES_HAND_OVERS
#include <sanitizer/tsan_interface.h>
#endif

namespace velto {

inline void markHandedOver([[maybe_unused]] const void* object) noexcept {
#ifdef VELTO_SEES_HAND_OVERS
    __tsan_release(const_cast<void*>(object));
#endif
}

inline void markTakenOver([[maybe_unused]] const void* object) noexcept {
#ifdef VELTO_SEES_HAND_OVERS
    __tsan_acquire(const_cast<void*>(object));
#endif
}

} // namespace velto
