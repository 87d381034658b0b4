// selvo_bridge/main.cpp: the entry point; the process ends with the service's exit status.
#include "kyrlib/os.hpp"
#include "selvo_bridge/service.hpp"

int main(int argc, char** argv) {
    // Before anything loads a library.
    kyrlib::os::harden_library_search();
    kyrlib::os::CommandLine cl(argc, argv);
    return selvo_bridge::service_main(cl.argc(), cl.argv());
}
