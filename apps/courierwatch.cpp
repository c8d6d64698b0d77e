// courierwatch: the monitor.
#include "service/application_monitor.h"
#include "service/entry_point.h"

int main() { return courier::run_program<courier::monitor::Application>("courierwatch"); }
