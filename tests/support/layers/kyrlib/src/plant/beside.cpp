// stands on one floor with streams: neither uses the other
#include "kyrlib/streams/streams.hpp"
#include "kyrlib/text/config_parser.hpp"
