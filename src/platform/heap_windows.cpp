#include "platform/heap.h"

namespace courier::platform {

// The C runtime allocates from the process heap, which all threads share.
void share_one_heap_between_threads() {}

}  // namespace courier::platform
