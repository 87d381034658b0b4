// climbs: the core uses the files above it
#include "kyrlib/files/files.hpp"
#include "kyrlib/core/value.hpp"
