// The members of a tar archive as the device unpacks them, proven before anything is written: a
// walk over the tar reader's headers (microtar) that gives each member its whole name -- the
// ustar prefix, a GNU long name ('L'), a pax "path" ('x') -- normalised as GNU tar reads it (no
// leading "./", no empty or "." components), and refuses what the device cannot unpack as the
// archive means it: hard links, sparse and multi-volume members, unknown member types that carry
// data, extended headers that are malformed or name no member, names the card cannot hold as
// given, and archives that end before their end-of-archive blocks. The unpacking pass runs the
// same walk, so the check and the files written cannot disagree.
//
// Self-contained (no runtime, no storage, no allocation): the device walks its archive through
// its storage handle, the package builder and the runner walk a byte string, and all get the
// same verdict with the same text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "microtar.h"

inline constexpr uint32_t kTarRecordSize = 512;
// The longest member name the device unpacks (bytes, after normalising), and the longest folder
// or file name in it: the 255 characters of a card's long name.
inline constexpr uint32_t kTarNameMax = 1023;
inline constexpr uint32_t kTarComponentMax = 255;
// The size of an archive that is not known before it is read (a compressed container's tar).
inline constexpr uint64_t kTarSizeUnknown = UINT64_MAX;

typedef enum : uint8_t {
    TarWalkOk = 0,
    TarWalkReadError,        // the archive could not be read before its end
    TarWalkTruncated,        // it ends inside a header or a member's data, or before its end blocks
    TarWalkBadChecksum,      // a header's checksum does not match (not a tar, or damaged)
    TarWalkBadNumber,        // a header number is malformed, or a size or position beyond 4 GiB
    TarWalkBadExtension,     // a long-name or pax header is malformed, names no member, or
                             // disagrees with its member's size
    TarWalkHardLink,         // the card has no hard links; the walk never guesses at the target
    TarWalkSparse,           // GNU sparse members ('S', or GNU.sparse pax records)
    TarWalkUnsupportedType,  // multi-volume parts, old GNU long names, unknown types with data
    TarWalkNameTooLong,      // above kTarNameMax, or a folder or file name above kTarComponentMax
    TarWalkBadName,          // characters the card refuses, a name the card would change
    TarWalkStopped,          // the caller's callback stopped the walk
} TarWalkResult;

const char* tar_walk_result_text(TarWalkResult result);

typedef enum : uint8_t {
    TarMemberFile,       // regular ('0', NUL) or contiguous ('7'): data to write under `name`
    TarMemberDirectory,  // '5', and GNU's dump directory 'D' (its data is a listing, not content)
    TarMemberSkipped,    // symbolic links, devices, FIFOs, volume labels: nothing to write
    TarMemberOutside,    // an absolute name or one with a ".." component: it would leave the
                         // destination
} TarMemberKind;

typedef struct {
    TarMemberKind kind;
    unsigned type;      // the header's type byte (NUL reads as '0')
    uint32_t size;      // bytes of data
    uint32_t offset;    // of its header in the archive
    const char* name;   // the whole name, normalised ("/" first for an absolute one); valid
                        // during the callback
} TarMember;

// Called for each member; may read the member's data (mtar_read_data). Non-zero stops the walk.
typedef int (*TarWalkCallback)(mtar_t* tar, const TarMember* member, void* context);

typedef struct {
    TarWalkResult result;
    uint32_t offset;      // the header at fault, or the last one read
    uint32_t members;     // handed to the callback
    uint32_t files;
    uint32_t directories;
    uint64_t bytes;       // of the files
    const char* name;     // the member at fault when its name is known, else ""; valid until
                          // the walk state is used again
} TarWalkReport;

// The walk's working state (about 4 KB: allocate it, a small thread's stack is too small).
// Callers only allocate it; its fields are the walk's.
typedef struct {
    // The header block read last. The reader's transport is wrapped for the walk's length:
    // microtar reads each header as one 512-byte read right before it calls back, so the fields
    // it does not parse (the ustar magic and prefix) are read from here.
    uint8_t record[kTarRecordSize];
    uint8_t chunk[kTarRecordSize];         // extended-header data being parsed
    char long_name[kTarNameMax + 2];       // from a GNU 'L' member (its data may lack the NUL)
    char pax_path[kTarNameMax + 1];        // from a pax "path" record
    char name[kTarNameMax + 1];            // the member's name, joined, then normalised in place
    uint64_t pax_size;
    bool has_long_name;
    bool has_pax_path;
    bool has_pax_size;
    bool pax_sparse;
    bool pending;                          // an extended header waits for its member
    const mtar_ops_t* inner_ops;
    void* inner_stream;
} TarWalk;

// Walks every member of the open reader `tar` from the archive's start. `archive_size` (or
// kTarSizeUnknown) lets the walk tell an archive cut short from a read error, and refuse a member
// whose data runs past the end before the callback sees it. `callback` may be null: the walk
// then only checks.
TarWalkReport tar_walk(TarWalk* walk, mtar_t* tar, uint64_t archive_size, TarWalkCallback callback, void* context);
