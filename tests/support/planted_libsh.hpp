// tests/support/planted_libsh.hpp
#pragma once

// What every read of the planted libsh.dll gives.
inline constexpr long kPlantedValue = -271828;
