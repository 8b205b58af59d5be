#ifndef QNT_PLATFORM_THREAD_MEMORY_H_
#define QNT_PLATFORM_THREAD_MEMORY_H_

// How the threads of a server share the allocator's memory.
//
// The C library gives each new thread its own allocation arena until there
// are eight per processor. A server with one thread per session, most of them
// idle, then holds a page or more for each arena beside the little each session
// keeps. Capped at kSharedArenas, threads share them: each still takes its
// small blocks from its own cache without a lock, and only refills and large
// blocks meet in an arena.

constexpr int kSharedArenas = 8;

// Caps the allocator at kSharedArenas arenas. Call on the main thread before
// any other thread starts; threads started earlier keep the arena they have.
void ShareThreadArenas();

#endif  // QNT_PLATFORM_THREAD_MEMORY_H_
