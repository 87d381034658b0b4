// kyrlib/include/kyrlib/platform/os.hpp
//
// The few things the system asks of an operating system, and nothing else: files and
// directories, loading a library, keeping the console interrupt on the main thread. One source
// per platform (os_posix.cpp, os_windows.cpp) is picked by the build; no other file includes a
// system header or asks which platform it runs on. Failures come back as std::error_code with the
// system's own reason, so each caller words its error as it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kyrlib::os {

using std::filesystem::path;

// "windows", "linux", or the name of another platform.
const char* platform_name();
bool is_windows();
bool is_linux();

// The platform's text line end ("\r\n" on Windows): every text file the system writes uses it.
extern const std::string_view line_end;

// The code page of text files on this machine: "utf-8" on Linux, the ANSI code page on Windows
// ("cp1250" on a Central European plant).
std::string default_text_encoding();

// The system's own text for an error this layer reported, as UTF-8 (Windows words it in the
// language of the installation).
std::string error_message(const std::error_code& ec);

// ---- Code pages -------------------------------------------------------------------------------
// Text in a code page that a document or a caller names ("ISO-8859-2", "UTF-16LE"), converted to
// UTF-8 and back by the platform's own converter. Nothing is ever replaced by a look-alike or a
// substitute character. ec is std::errc::invalid_argument when the platform knows no code page
// of that name, std::errc::illegal_byte_sequence when the input holds bytes the code page does
// not define (or is cut off inside a character) or, towards the code page, a character it cannot
// hold; `error_offset` is then the offset in the input where the conversion stopped.
std::string code_page_to_utf8(std::string_view bytes, const std::string& code_page,
                              std::error_code& ec, size_t& error_offset);
std::string utf8_to_code_page(std::string_view utf8, const std::string& code_page,
                              std::error_code& ec, size_t& error_offset);

// ---- What an error means -----------------------------------------------------------------------
// Errors of this layer that callers act on, told by the system's own codes.

// Nothing at the path, or a parent that is not a directory. A network error, an unreachable share
// or a drive that is gone is never "missing": an output on a share that cannot be reached is not
// one that was handed over.
bool means_missing(const std::error_code& ec);
// Another program holds the file open for writing (Windows: a sharing or lock violation); never
// on platforms whose opens do not exclude each other.
bool means_held_by_writer(const std::error_code& ec);
// A lock that an antivirus scanner or an indexer holds for a moment: access denied, a sharing or
// a lock violation. Creating, renaming and removing retry these for a short while (see
// RetryBudget) before they report them.
bool means_short_lock(const std::error_code& ec);

// The form of an absolute path that the system takes at any length: on Windows, one longer than
// the classic limit becomes "\\?\C:\..." or "\\?\UNC\server\share\...", with '/' made '\'
// and "." and ".." resolved (the system resolves neither in that form). Shorter, relative and
// device paths, and every path elsewhere, stay as they are. Every call of this layer hands its
// paths to the system in this form.
std::string system_path_form(std::string_view utf8_path);

// ---- Short locks --------------------------------------------------------------------------------
// How long the operations of this thread may still spend retrying short locks. Each operation
// waits at most about a second; while a RetryBudget lives, all of them together wait at most
// `total`, so a directory that stays locked costs one pass a few seconds, not a second per file.
// Without one, each operation has its own second.
class RetryBudget {
public:
    explicit RetryBudget(std::chrono::milliseconds total);
    ~RetryBudget();
    RetryBudget(const RetryBudget&) = delete;
    RetryBudget& operator=(const RetryBudget&) = delete;

    // What is left of it.
    std::chrono::milliseconds left() const;

private:
    RetryBudget* outer_;
    std::chrono::steady_clock::duration left_;
    friend class RetryClock;
};

// How long one operation may retry a short lock.
inline constexpr std::chrono::milliseconds SHORT_LOCK_PATIENCE{1000};

// The waits of one operation, charged against the thread's budget. The platform sources use it.
class RetryClock {
public:
    RetryClock();
    // Waits before the next try and returns true, or false when the operation's second or the
    // budget is spent.
    bool wait_again();

private:
    std::chrono::steady_clock::duration spent_{};
    std::chrono::milliseconds step_{10};
};

// ---- Files ------------------------------------------------------------------------------------
// Descriptors are plain ints on every platform (the C runtime's own on Windows). -1 means none.

int open_for_reading(const path& p, std::error_code& ec);
// Opens an input another program delivers (an export, a batch evidence file) for reading, so
// that no writer may hold it meanwhile: on Windows the open fails with a sharing or lock
// violation (means_held_by_writer) exactly while a writer has it open, which is how a writer
// that shares nothing is told apart from a finished file there. Never retried: a held input
// waits for the next cycle.
// The folders inputs come from are written by other accounts, so only a regular file is opened:
// a symbolic link (a reparse point on Windows) is never followed, and a FIFO, a device or a
// socket is never read (a FIFO without a writer would block the read for ever, a device has no
// end); each gives an error that means_not_regular_file() tells. A directory gives
// std::errc::is_a_directory where the system opens one at all.
int open_input(const path& p, std::error_code& ec);
// Whether open_input found a link, a FIFO, a device or a socket at the name.
bool means_not_regular_file(const std::error_code& ec);

// How create_for_writing treats a name that is taken.
enum class Create {
    // An existing file is emptied (a symbolic link is followed).
    truncate,
    // Only a new file is created; a taken name, even by a link whose target is missing, fails
    // with std::errc::file_exists and nothing is followed. For files the service makes in
    // folders other accounts may write to: no name planted there redirects the write.
    exclusive,
};
// Creates the file, for writing; with Create::truncate an existing one is emptied.
int create_for_writing(const path& p, std::error_code& ec, Create how = Create::truncate);
// Opens the file for writing at its end, creating it when missing (the log, JSON lines appended).
int open_for_appending(const path& p, std::error_code& ec);
// Reads at most `n` bytes; 0 at the end of the file.
size_t read(int fd, char* buf, size_t n, std::error_code& ec);
void write_all(int fd, std::string_view bytes, std::error_code& ec);
// Flushes what was written to the disk itself.
void sync(int fd, std::error_code& ec);
// Closes, reporting a write error that shows only now (network file systems, quotas).
void close(int fd, std::error_code& ec);
void close(int fd) noexcept;
// The size of the file when it is a regular file.
std::optional<uint64_t> regular_file_size(int fd);
// Gives `to` the permission bits of `from`.
void copy_permissions(int from, int to, std::error_code& ec);
// Gives the file open as `to` the access rules of the file at `from` (a link there is followed):
// its owner and group and its permission bits on POSIX (the owner only where this process may
// give files away), its owner and access control list on Windows. Nothing at `from` is no
// error: `to` keeps the rules it was made with.
void copy_access(const path& from, int to, std::error_code& ec);
// Why a file named `name` cannot be made in `dir` by its length, or nullopt when it can: a name
// longer than a directory entry holds (255 bytes on Linux, 255 UTF-16 units on Windows), or a
// whole path longer than the system takes.
std::optional<std::string> name_too_long(const path& dir, std::string_view name);
// Whether `p` names the very file that `fd` has open.
bool is_same_file(int fd, const path& p);

// ---- Directories ------------------------------------------------------------------------------

// Moves `from` over `to` in one step; an existing `to` is replaced. ec is
// std::errc::cross_device_link when the two are on different file systems.
void rename(const path& from, const path& to, std::error_code& ec);
// rename() for a file that other programs read while it is replaced (a status a monitoring system
// polls): `to` is replaced also while a reader holds it open, as long as the reader shares
// deletion. POSIX always allows that; Windows refuses a plain move over an open file, so there the
// move takes the system's POSIX semantics (Windows 10 1809 and later; elsewhere, Wine too, a
// reader holding the file makes it fail). Not written through: for a file whose loss in a power
// cut costs nothing.
void replace_read_file(const path& from, const path& to, std::error_code& ec);
// Moves `from` to `to` in one step without ever replacing a file: ec is std::errc::file_exists
// when `to` is taken (and std::errc::cross_device_link as for rename). Where the file system has
// no such move, `from` is linked as `to` and then removed (a kill between the two leaves one file
// under both names); where it has no links either, `to` is tested first, which is safe only while
// no other program puts files there. Reported to the observer as one rename.
void rename_no_replace(const path& from, const path& to, std::error_code& ec);
// Makes the creations, renames and removals in `dir` durable. Returns false, without an error,
// where the file system refuses to sync a directory (some network file systems): what changed
// there may not survive a power cut, and the observer is not told of a sync. Windows has no
// directory sync; the renames are written through there, and it returns true.
bool sync_directory(const path& dir, std::error_code& ec);
void remove(const path& p, std::error_code& ec);
// The entries' names in the order the system lists them, without "." and "..".
std::vector<std::string> list_directory(const path& dir, std::error_code& ec);

enum class FileKind { missing, regular, directory, other };
// `missing` (without an error) when nothing is there or a parent is not a directory.
FileKind kind_of(const path& p, std::error_code& ec);

// What the directory entry says of a file: its kind, its size (regular files) and when its data
// was last modified. `kind` is `missing` (without an error) as for kind_of().
struct FileStatus {
    FileKind kind = FileKind::missing;
    uint64_t size = 0;
    std::chrono::system_clock::time_point modified{};
};
FileStatus status(const path& p, std::error_code& ec);

// What tells a file from another that later takes its name: `id`, the same for every name of one
// file (its device and file number) and another for a file put in its place, its size and when
// its data was last modified (a file rewritten in place keeps its id). `id` is empty (without an
// error) when nothing is there, as for kind_of(). Asked of the fault hook as `status`.
struct FileIdentity {
    std::string id;
    uint64_t size = 0;
    std::chrono::system_clock::time_point modified{};
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity file_identity(const path& p, std::error_code& ec);

// Creates one directory; an existing directory is no error (`created` tells which).
void create_directory(const path& dir, std::error_code& ec, bool* created = nullptr);

// ---- One copy per directory -------------------------------------------------------------------
// An exclusive lock on a directory itself, not on the text of its path: every spelling of one
// directory (a "." in it, a symbolic link to it; on Windows also case and '\\' against '/') takes
// the same lock. The system releases the lock however the process ends (a crash, kill -9), so a
// restart is never held up by a copy that is gone.
//
// The lock is a file in a folder that only the locking program's account may write (its working
// folder), one per locked directory, named after the directory's identity: nobody who may merely
// read the locked directory, or the folder, can take it first. On POSIX it is made with mode 0600
// (never through a symbolic link) and flocked; on Windows it is made with an access list that
// lets only this account open it, and held open without sharing (removed when it closes).
//
// On Windows a copy on another computer that serves the same share meets none of this computer's
// files: where the locked directory lies on a network volume, it also holds a lock file of its
// own, opened without sharing for as long as the lock is held and removed when it closes; another
// computer's open meets a sharing violation. Its name ends in '_', which every pass skips.

class DirectoryLock {
public:
    enum class Outcome {
        taken,        // this process holds it until the object goes (a look: none holds it)
        held,         // another process holds it
        unsupported,  // the file system offers no locks; nothing is held
    };

    DirectoryLock() = default;
    DirectoryLock(Outcome outcome, intptr_t handle, std::optional<long> holder, intptr_t file = -1);
    ~DirectoryLock();
    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    Outcome outcome() const { return outcome_; }
    // The process that holds it, where the platform can tell (held only).
    std::optional<long> holder() const { return holder_; }

private:
    Outcome outcome_ = Outcome::unsupported;
    intptr_t handle_ = -1;
    // The locked directory, held open (POSIX), or the lock file in it on a share (Windows).
    intptr_t file_ = -1;
    std::optional<long> holder_;
};

// How the lock of a directory is asked for.
struct LockRequest {
    // The folder that keeps the lock files (empty: the working directory); the lock file of a
    // directory is named `file_prefix`, its identity (see directory_identity) and ".lock_".
    path lock_folder;
    std::string file_prefix;
    // The lock file's name in the locked directory where that lies on a network volume
    // (Windows); none when empty. Whether it does is the caller's to tell (on_network_volume).
    std::string share_file_name;
    // Only a look: a lock file that is not there is not made (none there, none held).
    bool look = false;
};

// The same text for every spelling of one directory (its device and file number); the system's
// reason in `ec` when it cannot be opened, std::errc::no_such_file_or_directory when it is not
// there.
std::string directory_identity(const path& dir, std::error_code& ec);
// Tries once, without waiting, to take the lock of `dir`. A process holds each directory's lock
// once: call it once per identity. The system's reason in `ec` when the directory or a lock file
// cannot be opened, also when the lock file's name is taken by something that is not a plain
// file (a symbolic link, a directory).
DirectoryLock lock_directory(const path& dir, std::error_code& ec, const LockRequest& how = {});
// The name of `dir`'s lock file in a request's lock folder; the system's reason in `ec` as for
// directory_identity.
path lock_file_of(const path& dir, const LockRequest& how, std::error_code& ec);
// Whether `dir` lies on a network volume (a mapped share or a UNC path on Windows, a network
// file system elsewhere); false where it cannot be told.
bool on_network_volume(const path& dir);
// `p` as the file system tells names apart: on Windows, where names that differ only in case are
// one name, upper-cased by the system's own rule; `p` itself elsewhere.
std::string path_case_key(const std::string& p);
// This process's id.
long process_id();
// Makes `dir` the working directory; the system's reason in `ec` when it cannot.
void change_directory(const path& dir, std::error_code& ec);
// `p` made absolute against the working directory, as the system resolves it (on Windows with
// the drive: "\\kyrsys" becomes "C:\\kyrsys"); `p` itself when it cannot be resolved.
std::string absolute_path(const std::string& p);
// A spelling of `p` that every spelling of the same file shares as far as the system tells
// (absolute, symbolic links resolved, "." and ".." gone); `p` itself where it cannot be told.
path file_key(const path& p);
// The absolute path of the running program's executable.
std::string executable_path();
// The absolute path of the working directory; "." when it cannot be told.
std::string working_directory();
// Where a service keeps its state for all users: the common application data folder on Windows
// (usually C:\ProgramData, asked of the system, not of the environment), /var/lib elsewhere.
std::string common_app_data_directory();

// ---- Watching the file operations ------------------------------------------------------------
// Every operation above that changes what a file holds or which names a directory has is
// reported, once it has happened, to the one observer set (none by default); permission bits
// (copy_permissions) are not. Tests record the operations in order with it: which
// files a pass creates, writes, syncs and renames is what decides whether its outputs survive a
// power cut. Each platform source reports the same events at the same points, after the
// operation succeeded:
//   create_for_writing    create  path, fd
//   open_for_appending    append  path, fd
//   write_all             write   fd, the bytes that reached the file (also the part written
//                                 before an error)
//   sync                  sync    fd
//   close                 close   fd (both forms, whatever the close reported)
//   rename                rename  path (from), to
//   rename_no_replace     rename  path (from), to
//   replace_read_file     rename  path (from), to
//   sync_directory        sync_directory  path, only when the directory was synced (also where
//                                         the platform has nothing to sync)
//   remove                remove  path
//   create_directory      mkdir   path, only when it created the directory
// Nothing in the system behaves differently while it is watched. With no observer set the cost
// is one pointer test per operation.

struct FileEvent {
    enum class Kind { create, append, write, sync, close, rename, sync_directory, remove, mkdir };
    Kind kind;
    const path* p = nullptr;   // the file or directory; the source of a rename
    const path* to = nullptr;  // the target of a rename
    int fd = -1;
    std::string_view bytes;  // what a write put into the file
};

// "create", "append", "write", "sync", "close", "rename", "sync_directory", "remove", "mkdir".
const char* kind_name(FileEvent::Kind kind) noexcept;

// Called on the thread that performed the operation, so an observer of a program with several
// threads guards its own state.
class FileObserver {
public:
    virtual ~FileObserver() = default;
    virtual void on_file_event(const FileEvent& e) = 0;
};

// Sets the observer (nullptr: none) and returns the one set before.
FileObserver* set_file_observer(FileObserver* observer) noexcept;
// The observer set, or nullptr. Platform sources call it after each operation listed above.
FileObserver* file_observer() noexcept;

// ---- Failing operations on demand -----------------------------------------------------------
// A hook that only test code sets, as it sets the observer: before each call of the file seam
// listed here the layer asks it, and a fault it names is taken as the system's own answer: the
// platform's error code for it (fault_error) goes down the very path the system's would, so a
// sharing violation reads as a held file on Windows, a network error as an error and not as
// "missing", no space as no space. Nothing is done and nothing observed for a failed call (a
// close still frees its descriptor). The fault is the answer after any retries: it is not retried
// itself. With none set the cost is one pointer test per call.
//   open_for_reading, open_input, create_for_writing, open_for_appending   path
//   read, write_all, sync, close (the form that reports)                   descriptor
//   rename, rename_no_replace, replace_read_file                           path (from)
//   sync_directory, remove, list_directory, create_directory, lock_directory   path
//   kind_of, status (both as `status`)                                     path
// The injector is told of the descriptor each open hands out, so that it can fail the calls on
// one file by its path.

enum class FileCall {
    open_for_reading,
    open_input,
    create_for_writing,
    open_for_appending,
    read,
    write,
    sync,
    close,
    rename,
    rename_no_replace,
    replace_read_file,
    sync_directory,
    remove,
    list_directory,
    create_directory,
    status,
    lock_directory,
};
// "open_for_reading", "open_input", ..., as the enumerators are spelt.
const char* call_name(FileCall call) noexcept;

enum class FileFault {
    none,
    no_space,           // the disk or the quota is full
    io_error,           // the device failed
    access_denied,      // permissions, or a file another program holds (a scanner)
    sharing_violation,  // another program has the file open without sharing it (Windows)
    cross_device,       // a move to another file system
    missing_directory,  // a parent directory is not there
    network_error,      // the share or server that holds the file is unreachable
};
// "no_space", "io_error", ..., as the enumerators are spelt.
const char* fault_name(FileFault fault) noexcept;
// The platform's own error code for a fault, as its system calls report it (ENOSPC,
// ERROR_DISK_FULL, ...). POSIX has no sharing violations: EBUSY stands for one there.
std::error_code fault_error(FileFault fault);

class FaultInjector {
public:
    virtual ~FaultInjector() = default;
    // The fault the call is to fail with, or FileFault::none to let it run. `p` is the path of a
    // call that names one (nullptr otherwise), `fd` the descriptor of one that takes one (-1).
    virtual FileFault fault(FileCall call, const path* p, int fd) = 0;
    // An open handed out `fd` for `p`.
    virtual void opened(const path& p, int fd) {
        (void)p;
        (void)fd;
    }
};

// Sets the injector (nullptr: none) and returns the one set before.
FaultInjector* set_fault_injector(FaultInjector* injector) noexcept;
// The injector set, or nullptr. Platform sources call it before each call listed above.
FaultInjector* fault_injector() noexcept;

// ---- Libraries --------------------------------------------------------------------------------

// The plant's shared-memory table libraries by file name: `table`, the library of the one table
// (a path under "/kyrsys" that constants::kyrsys_path places, or a name the loader searches for),
// and `per_name`, the library each name of a table has. `exist` is false on platforms the plant
// has no such libraries for.
struct SharedMemoryLibraries {
    bool exist;
    const char* table;
    const char* per_name;
};
SharedMemoryLibraries shared_memory_libraries();

// Every program calls it first thing: on Windows the loader then looks for a library that is
// named without a folder only in the program's folder, the system folder and folders added on
// purpose, never in the working folder or along PATH, where anyone who may write there could put
// a library of the same name. Nothing on POSIX, whose loader never looks in the working folder.
void harden_library_search();

// A handle of a loaded library, or nullptr with the loader's reason in `error`. A name with a
// folder in it is loaded from that file (on Windows made absolute on the working folder's drive;
// what it imports is found beside it and in the system folder); a bare name by the loader's
// search, which on Windows is the program's folder and the system folder only.
void* load_library(const std::string& name, std::string& error);
// An entry point, or nullptr with the loader's reason in `error`.
void* library_symbol(void* library, const char* name, std::string& error);
void unload_library(void* library) noexcept;

// ---- Command line -----------------------------------------------------------------------------

// The program's arguments in UTF-8, the program's name first, as a program's `main` hands them
// on. Windows gives `main` its arguments in the ANSI code page, which cannot hold every name an
// operator types (a path with a letter of another language comes out with '?' in it), so there
// the arguments are read anew from the wide command line; elsewhere they are `argv` as it
// stands. The strings live as long as the object.
//
// Every program constructs one first thing, so it is also where standard output and standard
// error are made to take the program's bytes as they are (see below).
class CommandLine {
public:
    CommandLine(int argc, char** argv);
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    int argc() const { return static_cast<int>(args_.size()); }
    // NULL-terminated, as the C runtime's own argv.
    char** argv() { return pointers_.data(); }
    const std::vector<std::string>& args() const { return args_; }

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

// ---- Standard output and standard error ------------------------------------------------------
// Both take what a program writes byte for byte on every platform: on Windows, CommandLine puts
// them in binary mode, since the C runtime's text mode ends every "\n" with CR LF itself and so
// doubles the CR of text that carries the platform's line ends already (an INI file in its
// canonical form). A program therefore ends each line it writes there with line_end, as in a
// file; text written with "\n" (a usage text, a message) goes through platform_lines(). The
// console log ends its entries with line_end and writes them past the C runtime anyway.

// `lf_text` with every "\n" made the platform's line end.
std::string platform_lines(std::string_view lf_text);

// Writes `lf_text` to standard output or standard error with the platform's line ends; false
// when the stream did not take all of it.
inline bool write_lines(std::FILE* stream, std::string_view lf_text) {
    const std::string text = platform_lines(lf_text);
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// ---- Console ------------------------------------------------------------------------------------

// Writes UTF-8 text to `stream` (stdout or stderr) when it is a console window, as wide characters
// (Windows' WriteConsoleW), so that letters of every language show whatever code page the
// console was left in; the console's code page is not changed. False, writing nothing, when the
// stream is no console (a file, a pipe) or the platform's consoles take the bytes as they are.
bool write_console(std::FILE* stream, std::string_view utf8);

// While one lives, a mouse click in the console window of standard input does not start a
// selection (Windows' QuickEdit), which would hold every write to the console, and the program
// with it, until a key is pressed. The console's mode is restored when it goes. Nothing happens
// where standard input is no console or the platform has no such mode.
class ConsoleSelectionOff {
public:
    ConsoleSelectionOff();
    ~ConsoleSelectionOff();
    ConsoleSelectionOff(const ConsoleSelectionOff&) = delete;
    ConsoleSelectionOff& operator=(const ConsoleSelectionOff&) = delete;

private:
    // Used on Windows only.
    [[maybe_unused]] bool changed_ = false;
    [[maybe_unused]] unsigned long saved_mode_ = 0;
};

// ---- Environment and volumes
// -----------------------------------------------------------------------

// A variable of the process's environment as UTF-8, nullopt when it is not set. On Windows it is
// read from the wide environment: the narrow one holds only what the ANSI code page can.
std::optional<std::string> environment_variable(const char* name);

// Whether the system's own code page for text files is UTF-8 by a system-wide choice (Windows'
// "Beta: Use Unicode UTF-8 for worldwide language support", the ANSI code page 65001), which
// turns every text file the plant's programs share into UTF-8. False where UTF-8 is the norm.
bool system_code_page_is_utf8_by_choice();

// The volume a path lies on: its root and the name of its file system ("NTFS", "ReFS", "FAT32",
// "exFAT"). nullopt where it cannot be told, and on platforms whose file systems are not checked.
struct Volume {
    std::string root;
    std::string file_system;
};
std::optional<Volume> volume_of(const path& p);

// ---- Time -------------------------------------------------------------------------------------

// The calendar time of `t` on this machine's clock (its time zone and daylight saving time).
// Safe on any thread.
std::tm local_time(std::time_t t);

// ---- Console interrupt ------------------------------------------------------------------------

// Routes the console interrupt (Ctrl+C) to a flag that interrupt_requested() reads and that
// wakes wait_for_interrupt() at once. FileError when it cannot be set up.
void install_interrupt_handler();
// Makes a request to terminate the process (a POSIX SIGTERM) take the console interrupt's path,
// for a program that stops the same way for both. Windows sends a console program no such
// request (a closed console reaches the interrupt handler already); nothing to do there.
void interrupt_on_termination_request();
bool interrupt_requested() noexcept;
// Takes the path the console interrupt takes, for a stop asked some other way (the service
// manager's stop request): the flag is set and the sleeper woken.
void request_interrupt() noexcept;
// Returns after `timeout`, or earlier once the console interrupt has arrived.
void wait_for_interrupt(std::chrono::milliseconds timeout);

// ---- Threads ----------------------------------------------------------------------------------

// While one of these lives, threads started by this thread do not take the console interrupt or
// a termination request, so those always reach the main thread.
class InterruptsHeldBack {
public:
    InterruptsHeldBack();
    ~InterruptsHeldBack();
    InterruptsHeldBack(const InterruptsHeldBack&) = delete;
    InterruptsHeldBack& operator=(const InterruptsHeldBack&) = delete;

private:
    alignas(8) unsigned char saved_[128];
};

// ---- Who may change a path ----
// A service that runs with the system's full rights must not read a configuration, or load a
// library, that an ordinary user may change: that user would have the service run what they
// chose. These judge the Windows security descriptor of a file or folder (its owner and its
// DACL). Where the platform keeps no such descriptor they have nothing to say: an empty list,
// no error, and no account.

// The local system account, the Administrators and TrustedInstaller: every judgement trusts them.
inline constexpr const char* LOCAL_SYSTEM_SID = "S-1-5-18";
inline constexpr const char* ADMINISTRATORS_SID = "S-1-5-32-544";
inline constexpr const char* TRUSTED_INSTALLER_SID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The account this process runs under: its SID as text ("S-1-5-18"), its name ("NT
// AUTHORITY\SYSTEM", the SID where none resolves), whether it is the local system account, and
// whether it holds the system's full rights (the local system account, or a token in which the
// Administrators group counts, that is an elevated one). nullopt where the platform has no such
// accounts.
struct ProcessAccount {
    std::string sid;
    std::string name;
    bool local_system = false;
    bool privileged = false;
};
std::optional<ProcessAccount> process_account();

// The accounts other than the trusted ones and `own_sid` that the security descriptor `sddl`
// (the system's text form, "O:BAD:P(A;OICI;FA;;;SY)") lets change the object it guards: write or
// append to it (add files or folders to a folder), delete it or what a folder holds, or change
// its permissions or owner, also through the generic rights. ACEs count in their order (a deny
// before an allow takes the rights it names away; a deny to Everyone counts for every account);
// inherit-only ACEs, and those for CREATOR OWNER and CREATOR GROUP, only pass rights on to what is
// created inside. No DACL at all lets everyone change it ("Everyone"). An owner that is not
// trusted may always change the DACL, and is named too, unless an OWNER RIGHTS ACE says what the
// owner may. Each account once, as "DOMAIN\name" where its SID resolves on this computer (a
// well-known group without a domain by its name alone), else as the SID's text, in the order the
// descriptor first names it (the owner first). ec is std::errc::invalid_argument for text the
// system does not take as a descriptor.
std::vector<std::string> who_may_change_descriptor(std::string_view sddl,
                                                   const std::string& own_sid, std::error_code& ec);
// The same for the file or folder `p`, whose owner and DACL are read from the system; its reason
// in `ec` when they cannot be (means_missing when nothing is there).
std::vector<std::string> who_may_change(const path& p, const std::string& own_sid,
                                        std::error_code& ec);
// Gives `account` (a name, "NT SERVICE\selvo_bridge", or a SID's text) the right to change the
// folder `dir` and all it holds (read, write, create, delete; not the permissions), passed on to
// what is created in it later and to what it holds now; the entries it had stay. The system's
// reason in `ec` when the account is unknown or the folder's DACL cannot be changed;
// std::errc::not_supported where the platform keeps no such rights.
void grant_modify(const path& dir, const std::string& account, std::error_code& ec);

}  // namespace kyrlib::os
