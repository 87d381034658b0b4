// selvo_bridge/service/main.cpp
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/service/service.hpp"

int main(int argc, char** argv) {
    kyrlib::os::CommandLine cl(argc, argv);
    return selvo_bridge::service_main(cl.argc(), cl.argv());
}
