// tools/kyr/kyr_commands.hpp
//
// The sub-commands of the `kyr` tool. Each takes the command line from its own name on
// (argv[0] is "streams", "signals", ...) and returns the exit status.
#pragma once

int kyr_streams_main(int argc, char** argv);

// The plant sub-commands, in kyr_plant.cpp.
int kyr_signals_main(int argc, char** argv);
int kyr_silos_main(int argc, char** argv);
int kyr_placements_main(int argc, char** argv);
int kyr_parameters_main(int argc, char** argv);
int kyr_ini_main(int argc, char** argv);
