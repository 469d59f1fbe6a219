// Gives the heap's free pages back to the system. glibc keeps what was freed in its arenas for
// reuse: after a burst of connections that is megabytes that an idle program would go on holding.
// Elsewhere nothing is done: there is no such call, or the allocator returns memory by itself.
#pragma once

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vaneproxy {

inline void return_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace vaneproxy
