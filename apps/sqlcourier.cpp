// sqlcourier: the agent.
#include "platform/heap.h"
#include "service/application_agent.h"
#include "service/entry_point.h"

int main() {
    // Query workers read whole results into the driver's memory (see platform/heap.h).
    courier::platform::share_one_heap_between_threads();
    courier::run_program<courier::agent::Application>("sqlcourier");
}
