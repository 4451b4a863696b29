// A tar reader with pluggable transports: the microtar API the archive module uses (reader
// state, header records, member walk, member data), with microtar's names and return codes,
// written from the tar format. Reads the 512-byte headers of classic tar and ustar (and so the
// GNU and pax variants): the name is the 100-byte name field only (extended names are the
// caller's, lib/toolbox/tar); number fields are octal or GNU's base-256 form; a header whose
// checksum field starts with a NUL byte ends the archive.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1,     // a header number field that is not a number, or a size beyond 32 bits
    MTAR_EOPENFAIL = -2,
    MTAR_EREADFAIL = -3,
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6,
    MTAR_ENULLRECORD = -7,
    MTAR_ENOTFOUND = -8,
};

enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
};

typedef struct {
    unsigned mode;   // mode, owner and time: any number is accepted, clamped to 0..UINT32_MAX
    unsigned owner;
    unsigned size;
    unsigned mtime;
    unsigned type;  // the type byte; a NUL type reads as MTAR_TREG
    char name[101];
    char linkname[101];
} mtar_header_t;

// A transport: read gives `size` or a negative code; seek is from the start (0 or negative);
// close gives 0. `write` may be null for a read-only transport.
typedef struct {
    int (*read)(void* stream, void* data, unsigned size);
    int (*write)(void* stream, const void* data, unsigned size);
    int (*seek)(void* stream, unsigned offset);
    int (*close)(void* stream);
} mtar_ops_t;

typedef struct mtar_t mtar_t;
typedef int (*mtar_foreach_cb)(mtar_t* tar, const mtar_header_t* header, void* argument);

struct mtar_t {
    const mtar_ops_t* ops;
    void* stream;
    char access;        // 'r' or 'w'; 0 when closed
    unsigned position;  // of the transport
    unsigned data_start;
    unsigned data_size;
    unsigned data_read;
};

// Opens the reader over a transport and its stream; access 'r' or 'w'.
int mtar_init(mtar_t* tar, char access, const mtar_ops_t* ops, void* stream);
// Closes the transport (its close) and the reader.
int mtar_close(mtar_t* tar);
int mtar_is_open(const mtar_t* tar);
char mtar_access_mode(const mtar_t* tar);
// From the start: calls `callback` with each member's header; a non-zero callback result stops
// the walk and is returned. 0 at the end record; a negative code for a bad header or a transport
// error (an archive cut in a header or in data).
int mtar_foreach(mtar_t* tar, mtar_foreach_cb callback, void* argument);
// Up to `size` bytes of the current member's data: the count, 0 when none is left, negative on
// a transport error.
int mtar_read_data(mtar_t* tar, void* data, unsigned size);
int mtar_eof_data(const mtar_t* tar);

#ifdef __cplusplus
}
#endif
