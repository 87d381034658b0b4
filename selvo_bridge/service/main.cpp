// selvo_bridge/service/main.cpp
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/service/service.hpp"

int main(int argc, char** argv) {
    // Before anything loads a library.
    kyrlib::os::harden_library_search();
    kyrlib::os::CommandLine cl(argc, argv);
    return selvo_bridge::service_main(cl.argc(), cl.argv());
}
