// sqlcourier: the agent.
#include "service/application_agent.h"
#include "service/entry_point.h"

int main() { courier::run_program<courier::agent::Application>("sqlcourier"); }
