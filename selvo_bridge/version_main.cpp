// selvo_bridge/version_main.cpp
//
// Prints the executable's version resource in resource-script notation; the Windows build runs
// it to stamp every build of selvo_bridge.exe with its build time.
#include "selvo_bridge/version.hpp"

int main() {
    return selvo_bridge::version_main();
}
