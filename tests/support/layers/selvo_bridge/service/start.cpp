// fine: the service stands on everything
#include "selvo_bridge/road/journal.hpp"
#include "selvo_bridge/operations/check.hpp"
