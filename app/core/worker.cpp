#include "app/core/worker.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwell::detail {

void returnFreedMemory() {
#if defined(__GLIBC__)
    // glibc keeps what a thread's arena freed for that arena; trimming gives it back.
    malloc_trim(0);
#endif
}

}  // namespace tarnwell::detail
