// the plant library knows nothing of the service
#include "selvo_bridge/road/journal.hpp"
