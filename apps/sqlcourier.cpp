// sqlcourier: the agent.
#include "service/application_agent.h"
#include "service/entry_point.h"

int main() {
    // Each thread keeps the C library's default heap of its own: with one heap shared by
    // all, concurrent queries queue on its lock (see platform/heap.h).
    courier::run_program<courier::agent::Application>("sqlcourier");
}
