// selvo_bridge/operations/version_main.cpp
//
// Prints the executable's version resource in resource-script notation; the Windows build runs
// it to stamp every build of selvo_bridge.exe with its build time.
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/operations/version.hpp"

int main(int argc, char** argv) {
    kyrlib::os::harden_library_search();
    kyrlib::os::CommandLine cl(argc, argv);
    return selvo_bridge::version_main();
}
