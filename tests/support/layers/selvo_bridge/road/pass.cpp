// a pass includes the service above it
#include "selvo_bridge/service/service.hpp"
#include "selvo_bridge/road/journal.hpp"
#include "kyrlib/plant/libsh.hpp"
