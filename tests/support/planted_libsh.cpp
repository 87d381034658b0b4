// tests/support/planted_libsh.cpp
//
// A libsh.dll that someone put where no program should look for it: it has every per-name entry
// point, and each read gives kPlantedValue, a value that no table of the tests holds, so that a
// program that loaded it shows it at once.
#include "planted_libsh.hpp"

extern "C" {

int LibShOpen() {
    return 0;
}
int LibShClose() {
    return 0;
}
char LibShGetTypeVarName(const char*) {
    return 'L';
}
unsigned char LibShReadByte(const char*) {
    return static_cast<unsigned char>(kPlantedValue);
}
long LibShReadInt32(const char*) {
    return kPlantedValue;
}
double LibShReadDouble(const char*) {
    return kPlantedValue;
}
int LibShReadString(const char*, char* buffer) {
    buffer[0] = 'X';
    return 0;
}
int LibShWriteByte(const char*, unsigned char) {
    return 0;
}
int LibShWriteInt32(const char*, long) {
    return 0;
}
int LibShWriteDouble(const char*, double) {
    return 0;
}
int LibShWriteString(const char*, const char*) {
    return 0;
}

}  // extern "C"
