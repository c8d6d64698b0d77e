// Subcommands of courierctl. Each takes its own argument list, argv[0] being the
// subcommand's name, and returns the process exit status.
#pragma once

// courierctl config [--file PATH] [--show-secrets]: the configuration as one JSON object.
int run_config_command(int argc, char** argv);

// courierctl status: the agent's status through the local status endpoint.
int run_status_command(int argc, char** argv);

// courierctl diagnose [--file CONFIG] [--install DIR] [--json]: checks the installation.
int run_diagnose_command(int argc, char** argv);

// courierctl bundle [--file CONFIG] [--install DIR] [--output PATH]: the support archive.
int run_bundle_command(int argc, char** argv);
