/* libsh/libsh.h
 *
 * Our own shared-memory library, a stand-in for the plant's closed one: a table of named items
 * kept in a shared object (POSIX shared memory on Linux, a named mapping of a file on Windows), so
 * that every process that opens it shares the values. The object's name is taken from the
 * environment variable LIBSH_SHM (default "/libsh") when the table is opened; an object that does
 * not exist reads as an empty table.
 *
 * Object layout: a header (magic "LSH1", version, item count), then `count` item records.
 */
#ifndef LIBSH_LIBSH_H
#define LIBSH_LIBSH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIBSH_SHM_ENV "LIBSH_SHM"
#define LIBSH_SHM_DEFAULT "/libsh"
#define LIBSH_MAGIC 0x3148534cu /* "LSH1" in little-endian byte order */
#define LIBSH_VERSION 1u
#define LIBSH_NAME_SIZE 256
#define LIBSH_DATA_SIZE 64

typedef struct libsh_item {
    char name[LIBSH_NAME_SIZE]; /* NUL-ended unless all 256 bytes are used */
    char type;                  /* B O H M W L D $ */
    long length;                /* bytes of data the value occupies */
    unsigned char data[LIBSH_DATA_SIZE];
} libsh_item;

typedef struct libsh_header {
    uint32_t magic;
    uint32_t version;
    uint64_t count;
} libsh_header;

#ifdef __cplusplus
#define LIBSH_STATIC_ASSERT static_assert
#else
#define LIBSH_STATIC_ASSERT _Static_assert
#endif
#if defined(__linux__) && defined(__LP64__)
LIBSH_STATIC_ASSERT(sizeof(libsh_item) == 336, "item record of 64-bit Linux");
LIBSH_STATIC_ASSERT(offsetof(libsh_item, data) == 272, "data offset of 64-bit Linux");
#endif
#if defined(_WIN64)
LIBSH_STATIC_ASSERT(sizeof(libsh_item) == 328, "item record of 64-bit Windows");
LIBSH_STATIC_ASSERT(offsetof(libsh_item, data) == 264, "data offset of 64-bit Windows");
#endif
LIBSH_STATIC_ASSERT(sizeof(libsh_header) % 8 == 0, "records stay aligned after the header");

/* ---- The table's entry points ---------------------------------------------------------------
 * LibShOpen maps the object; opens are counted and LibShClose unmaps at the last close, so that
 * several tables of one process share the mapping. Both return 0, or -1 when the object exists
 * but is not a table (it then reads as empty). LibShClose without an open does nothing, also
 * when other tables of the process are open: a close that follows a LibShGetItemSize with no
 * LibShOpen in between belongs to a table that never opened. */
long LibShGetItemSize(void); /* the record size; env LIBSH_TEST_ITEM_SIZE overrides it */
int LibShOpen(void);
libsh_item* LibShGetPointer(void);
long LibShGetNumberOfItems(void);
int LibShClose(void);

/* ---- The older per-name entry points ------------------------------------------------------
 * Names are NUL-ended. LibShGetTypeVarName gives '?' for a name the table does not hold. Reads of
 * an unknown name or an item of another type give 0 (LibShReadString then returns -1 and leaves
 * the buffer alone); writes of them return -1, as does a text of more than 64 bytes. Where a
 * name repeats, the last record of that name is used, as the table does. */
char LibShGetTypeVarName(const char* name);
unsigned char LibShReadByte(const char* name);
long LibShReadInt32(const char* name); /* an L item: a C long, 32 bits on Windows */
double LibShReadDouble(const char* name);
int LibShReadString(const char* name, char* buf1024);
int LibShWriteByte(const char* name, unsigned char v);
int LibShWriteInt32(const char* name, long v);
int LibShWriteDouble(const char* name, double v);
int LibShWriteString(const char* name, const char* text);

/* ---- Administration (libshctl and tests) --------------------------------------------------
 * LibShCreateTable replaces the object by a new one holding a copy of the given records; a
 * process that has the old object open keeps seeing the old one until it opens again. It and
 * LibShRemoveTable return 0, or -1 with errno set. */
int LibShCreateTable(const libsh_item* items, long count);
int LibShRemoveTable(void);
const char* LibShObjectName(void);
/* How often LibShOpen and LibShClose have been called in this process; null pointers are skipped.
 */
void LibShCallCounts(long* opens, long* closes);

#ifdef __cplusplus
}
#endif

#endif
