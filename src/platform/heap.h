// How the C library's heap serves the program's threads.
#pragma once

namespace courier::platform {

// Lets every thread allocate from the one heap that the program's first thread uses,
// instead of giving each thread a heap of its own. Database drivers build a whole result
// in memory on the thread that runs the query; where a thread's own heap grows by one
// page per system call (glibc's secondary arenas), that growth cost the agent about a
// tenth of its time on large results, while the shared heap grows in large steps. Call
// before the first thread starts. Does nothing where all threads share one heap anyway.
//
// The agent no longer calls it: the shared heap has one lock, and with several queries at
// once their workers queued on it (10 PostgreSQL streams moved a third of the rows per
// second of the same agent with a heap per thread, at three times the CPU), while one
// SQLite query of a million rows loses only 3-6 % of its rate to the heaps per thread.
void share_one_heap_between_threads();

}  // namespace courier::platform
