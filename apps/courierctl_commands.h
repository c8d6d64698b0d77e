// Subcommands of courierctl. Each takes its own argument list, argv[0] being the
// subcommand's name, and returns the process exit status.
#pragma once

// courierctl config [--file PATH] [--show-secrets]: the configuration as one JSON object.
int run_config_command(int argc, char** argv);

// courierctl status: the agent's status through the local status endpoint.
int run_status_command(int argc, char** argv);
