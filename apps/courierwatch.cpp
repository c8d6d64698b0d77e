// courierwatch: the monitor.
#include "service/application_monitor.h"
#include "service/entry_point.h"

// Hands control to run_program, with the monitor's Application as type argument.
int main() { courier::run_program<courier::monitor::Application>("courierwatch"); }
