// selvo_bridge/main.cpp: the entry point; the process ends with the service's exit status.
#include "kyrlib/os.hpp"
#include "selvo_bridge/service.hpp"

int main(int argc, char** argv) {
    kyrlib::os::CommandLine cl(argc, argv);
    return selvo_bridge::service_main(cl.argc(), cl.argv());
}
