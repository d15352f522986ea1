// The run sequence: settles the address, brings the player up in order and tears it down.
#pragma once

// Runs the player for the command line `argc`/`argv` and returns the exit status.
int run_player(int argc, char** argv);
