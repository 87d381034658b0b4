// libsh/libsh_windows.cpp
//
// The table's object on Windows: a named file mapping over a file in the temporary directory,
// named after LIBSH_SHM ("/libsh" becomes %TEMP%\libsh\libsh.tbl). The file keeps the table when
// every process has closed it, as a POSIX shared-memory object stays until it is removed. The
// mapping's name carries the file's identity, so a replaced table is never confused with the
// old one that other processes may still map.
#include <errno.h>
#include <windows.h>

#include <string>

#include "libsh_region.hpp"

namespace libsh {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void set_errno_from(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_COMMITMENT_LIMIT:
            errno = ENOMEM;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            errno = EEXIST;
            break;
        default:
            errno = EIO;
    }
}

std::wstring directory() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::wstring dir = n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring(L".\\");
    if (dir.back() != L'\\') dir += L'\\';
    return dir + L"libsh";
}

// The object's name as a file name: characters a file name cannot hold become '_'; the leading
// '/' of a POSIX-style name is dropped.
std::wstring file_of(const char* name) {
    std::wstring stem;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (p == name && c == '/') continue;
        const bool bad =
            c < 0x20 || c >= 0x7F || std::string("\\/:*?\"<>|").find(char(c)) != std::string::npos;
        stem += bad ? L'_' : static_cast<wchar_t>(c);
    }
    if (stem.empty()) stem = L"_";
    return directory() + L"\\" + stem + L".tbl";
}

// A name for the mapping that belongs to this very file.
std::wstring mapping_name(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return {};
    wchar_t buf[96];
    swprintf(buf, sizeof buf / sizeof buf[0], L"Local\\libsh_%08lx_%08lx%08lx",
             static_cast<unsigned long>(info.dwVolumeSerialNumber),
             static_cast<unsigned long>(info.nFileIndexHigh),
             static_cast<unsigned long>(info.nFileIndexLow));
    return buf;
}

int map_file(HANDLE file, size_t size, Region& out) {
    const std::wstring name = mapping_name(file);
    HANDLE mapping = CreateFileMappingW(
        file, nullptr, PAGE_READWRITE, static_cast<DWORD>(static_cast<uint64_t>(size) >> 32),
        static_cast<DWORD>(size & 0xFFFFFFFFu), name.empty() ? nullptr : name.c_str());
    if (!mapping) {
        set_errno_from(GetLastError());
        return -1;
    }
    void* base = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (!base) {
        set_errno_from(GetLastError());
        CloseHandle(mapping);
        return -1;
    }
    out.base = base;
    out.size = size;
    out.handle = mapping;
    return 0;
}

// Moves the file out of the way under a name of its own and deletes it there: a process that
// still maps it keeps its pages, and the table's name is free at once for a new file.
int remove_file(const std::wstring& file) {
    wchar_t suffix[64];
    swprintf(suffix, sizeof suffix / sizeof suffix[0], L".%lu.%llu.old",
             static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long long>(GetTickCount64()));
    const std::wstring aside = file + suffix;
    if (!MoveFileExW(file.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        set_errno_from(GetLastError());
        return -1;
    }
    // A file still mapped elsewhere goes when the last process lets it go.
    DeleteFileW(aside.c_str());
    return 0;
}

}  // namespace

int open_region(const char* name, Region& out) {
    out = Region{};
    HANDLE file = CreateFileW(file_of(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        set_errno_from(err);
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        CloseHandle(file);
        return -1;
    }
    const int r = map_file(file, static_cast<size_t>(size.QuadPart), out);
    CloseHandle(file);  // the mapping keeps the file open
    return r == 0 ? 1 : -1;
}

int create_region(const char* name, size_t size, Region& out) {
    out = Region{};
    CreateDirectoryW(directory().c_str(), nullptr);
    const std::wstring file = file_of(name);
    if (remove_file(file) != 0 && errno != ENOENT) return -1;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from(GetLastError());
        return -1;
    }
    // Mapping a file beyond its end extends it with zeros.
    const int r = map_file(h, size, out);
    CloseHandle(h);
    if (r != 0) {
        const int e = errno;
        DeleteFileW(file.c_str());
        errno = e;
    }
    return r;
}

void close_region(Region& r) {
    if (r.base) UnmapViewOfFile(r.base);
    if (r.handle) CloseHandle(static_cast<HANDLE>(r.handle));
    r = Region{};
}

int remove_region(const char* name) {
    return remove_file(file_of(name));
}

}  // namespace libsh
