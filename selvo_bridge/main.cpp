// selvo_bridge/main.cpp: the entry point; the process ends with the service's exit status.
#include "selvo_bridge/service.hpp"

int main(int argc, char** argv) {
    return selvo_bridge::service_main(argc, argv);
}
