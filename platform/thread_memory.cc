#include "platform/thread_memory.h"

#include <malloc.h>

void ShareThreadArenas() {
  // Fails only under an allocator that has no arenas to cap, such as a
  // sanitizer's: nothing to do then.
  mallopt(M_ARENA_MAX, kSharedArenas);
}
