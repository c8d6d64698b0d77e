#include <malloc.h>

#include "platform/heap.h"

namespace courier::platform {

void share_one_heap_between_threads() {
    // One arena: the main one, grown with brk in steps of at least M_TOP_PAD.
    mallopt(M_ARENA_MAX, 1);
}

}  // namespace courier::platform
