#include "toolbox/tar/tar_walk.h"

#include <string.h>

namespace {

// The callback's answer to microtar when the walk itself stops (the report says why).
constexpr int kStop = 1;

uint64_t round_up(uint64_t n) { return (n + kTarRecordSize - 1) / kTarRecordSize * kTarRecordSize; }

// ---- the recording transport ------------------------------------------------------------------

TarWalk* walk_of(void* stream) { return static_cast<TarWalk*>(stream); }

int record_read(void* stream, void* data, unsigned size) {
    TarWalk* w = walk_of(stream);
    const int got = w->inner_ops->read(w->inner_stream, data, size);
    if (size == kTarRecordSize && got == int(kTarRecordSize)) memcpy(w->record, data, kTarRecordSize);
    return got;
}

int record_write(void* stream, const void* data, unsigned size) {
    TarWalk* w = walk_of(stream);
    return w->inner_ops->write != nullptr ? w->inner_ops->write(w->inner_stream, data, size) : MTAR_EWRITEFAIL;
}

int record_seek(void* stream, unsigned offset) {
    TarWalk* w = walk_of(stream);
    return w->inner_ops->seek(w->inner_stream, offset);
}

int record_close(void* stream) {
    TarWalk* w = walk_of(stream);
    return w->inner_ops->close != nullptr ? w->inner_ops->close(w->inner_stream) : MTAR_ESUCCESS;
}

const mtar_ops_t recording_ops = {record_read, record_write, record_seek, record_close};

// ---- one pass ---------------------------------------------------------------------------------

struct Pass {
    TarWalk* walk;
    uint64_t archive_size;
    TarWalkCallback callback;
    void* context;
    TarWalkReport* report;
    uint64_t next_end;  // where the next header ends: an archive shorter than that is cut short
};

int stop(Pass* p, TarWalkResult result) {
    p->report->result = result;
    return kStop;
}

void clear_pending(TarWalk* w) {
    w->has_long_name = w->has_pax_path = w->has_pax_size = w->pax_sparse = w->pending = false;
}

// Reads `size` bytes of the current member's data into `out`.
bool read_data(mtar_t* tar, void* out, uint32_t size) {
    for (uint32_t got = 0; got < size;) {
        const int n = mtar_read_data(tar, static_cast<uint8_t*>(out) + got, size - got);
        if (n <= 0) return false;
        got += uint32_t(n);
    }
    return true;
}

// Whether the current member's data lies inside the archive (when its size is known): a member
// cut short is refused before anything of it is read or written.
bool data_inside(const Pass* p, const mtar_t* tar) {
    return p->archive_size == kTarSizeUnknown || uint64_t(tar->data_start) + tar->data_size <= p->archive_size;
}

// A GNU long name: the member's data is the next member's name, NUL-terminated.
int read_long_name(Pass* p, mtar_t* tar, uint32_t size) {
    TarWalk* w = p->walk;
    if (!data_inside(p, tar)) return stop(p, TarWalkTruncated);
    if (size == 0) return stop(p, TarWalkBadExtension);
    if (size > kTarNameMax + 1) return stop(p, TarWalkNameTooLong);
    if (!read_data(tar, w->long_name, size)) return stop(p, TarWalkReadError);
    w->long_name[size] = '\0';
    if (strlen(w->long_name) > kTarNameMax) return stop(p, TarWalkNameTooLong);
    w->has_long_name = w->pending = true;
    return 0;
}

// pax extended header records, "LENGTH KEYWORD=VALUE\n" with LENGTH counting the whole record,
// parsed a byte at a time so that records of any size (comments, extended attributes) cost no
// memory. Only "path", "size" and the GNU.sparse keywords matter to the device; the others
// (times, owners, comments, attributes) are passed over.
struct PaxRecord {
    enum State : uint8_t { Length, Keyword, Value, Padding } state = Length;
    uint64_t length = 0;    // as declared
    uint64_t consumed = 0;  // bytes so far
    uint8_t digits = 0;
    char keyword[24] = {};  // its start: enough to know the keywords that matter
    uint8_t keyword_length = 0;
    uint32_t value_length = 0;
};

struct PaxParser {
    enum Key : uint8_t { Other, Path, Size, Sparse } key = Other;
    PaxRecord record;
    uint64_t size = 0;
    uint32_t path_length = 0;
    uint32_t size_digits = 0;
    bool saw_path = false, saw_size = false, saw_sparse = false, path_too_long = false;
};

constexpr const char kSparsePrefix[] = "GNU.sparse.";

PaxParser::Key key_of(const PaxRecord& r) {
    const size_t n = r.keyword_length;
    if (n >= sizeof kSparsePrefix - 1 && memcmp(r.keyword, kSparsePrefix, sizeof kSparsePrefix - 1) == 0) {
        return PaxParser::Sparse;
    }
    if (n == 4 && memcmp(r.keyword, "path", 4) == 0) return PaxParser::Path;
    if (n == 4 && memcmp(r.keyword, "size", 4) == 0) return PaxParser::Size;
    return PaxParser::Other;
}

// The record's last byte: the value is complete.
void pax_finish(PaxParser& x, TarWalk* w) {
    const uint32_t length = x.record.value_length;
    switch (x.key) {
        case PaxParser::Path:
            x.saw_path = true;
            x.path_length = length;
            if (!x.path_too_long) w->pax_path[length] = '\0';
            break;
        case PaxParser::Size:
            x.saw_size = true;
            x.size_digits = length;
            break;
        case PaxParser::Sparse:
            x.saw_sparse = true;
            break;
        case PaxParser::Other:
            break;
    }
    x.record = {};
}

// False when the byte breaks the record syntax.
bool pax_feed(PaxParser& x, TarWalk* w, uint8_t byte) {
    PaxRecord& r = x.record;
    switch (r.state) {
        case PaxRecord::Padding:
            return byte == 0;
        case PaxRecord::Length:
            if (byte == 0 && r.digits == 0) {
                // Some writers pad the records with NULs.
                r.state = PaxRecord::Padding;
                return true;
            }
            ++r.consumed;
            if (byte == ' ' && r.digits > 0) {
                r.state = PaxRecord::Keyword;
                return true;
            }
            if (byte < '0' || byte > '9' || r.digits == 18) return false;
            r.length = r.length * 10 + (byte - '0');
            ++r.digits;
            return true;
        case PaxRecord::Keyword:
            if (++r.consumed >= r.length) return false;  // the record ends before its value
            if (byte == '=') {
                x.key = key_of(r);
                if (x.key == PaxParser::Size) x.size = 0;
                r.state = PaxRecord::Value;
            } else if (r.keyword_length < sizeof r.keyword) {
                r.keyword[r.keyword_length++] = char(byte);
            }
            return true;
        case PaxRecord::Value:
            if (++r.consumed == r.length) {
                if (byte != '\n') return false;
                pax_finish(x, w);
                return true;
            }
            if (x.key == PaxParser::Path) {
                if (r.value_length < kTarNameMax) {
                    w->pax_path[r.value_length] = char(byte);
                } else {
                    x.path_too_long = true;
                }
            } else if (x.key == PaxParser::Size) {
                if (byte < '0' || byte > '9') return false;
                // Past 19 digits the size is far beyond 4 GiB: it stays there without overflowing.
                x.size = r.value_length < 19 ? x.size * 10 + (byte - '0') : UINT64_MAX;
            }
            ++r.value_length;
            return true;
    }
    return false;
}

int read_pax(Pass* p, mtar_t* tar, uint32_t size, bool global) {
    TarWalk* w = p->walk;
    if (!data_inside(p, tar)) return stop(p, TarWalkTruncated);
    PaxParser x;
    for (uint32_t left = size; left > 0;) {
        const uint32_t n = left < kTarRecordSize ? left : kTarRecordSize;
        if (!read_data(tar, w->chunk, n)) return stop(p, TarWalkReadError);
        for (uint32_t i = 0; i < n; ++i) {
            if (!pax_feed(x, w, w->chunk[i])) return stop(p, TarWalkBadExtension);
        }
        left -= n;
    }
    // The data ends between records (or in padding).
    if (!(x.record.state == PaxRecord::Padding || (x.record.state == PaxRecord::Length && x.record.digits == 0))) {
        return stop(p, TarWalkBadExtension);
    }
    if (x.saw_sparse) return stop(p, TarWalkSparse);
    if (x.saw_path && x.path_too_long) return stop(p, TarWalkNameTooLong);
    if (global) {
        // A name or size for every member that follows cannot describe them all.
        if ((x.saw_path && x.path_length > 0) || (x.saw_size && x.size_digits > 0)) return stop(p, TarWalkBadExtension);
        return 0;
    }
    // An empty value removes the keyword: the header's own field counts again.
    if (x.saw_path) w->has_pax_path = x.path_length > 0;
    if (x.saw_size) {
        w->has_pax_size = x.size_digits > 0;
        w->pax_size = x.size;
    }
    w->pending = true;
    return 0;
}

// ---- names ------------------------------------------------------------------------------------

// The member's name as the archive gives it, into w->name: a pax path, else a GNU long name,
// else a POSIX ustar prefix joined to the name field with "/", else the name field. The GNU
// format keeps other fields where ustar has the prefix, so only the POSIX magic counts.
void join_name(TarWalk* w, const mtar_header_t* header) {
    if (w->has_pax_path) {
        strcpy(w->name, w->pax_path);
    } else if (w->has_long_name) {
        strcpy(w->name, w->long_name);
    } else if (memcmp(w->record + 257, "ustar\0", 6) == 0 && w->record[345] != 0) {
        const size_t prefix = strnlen(reinterpret_cast<const char*>(w->record) + 345, 155);
        memcpy(w->name, w->record + 345, prefix);
        w->name[prefix] = '/';
        strcpy(w->name + prefix + 1, header->name);
    } else {
        strcpy(w->name, header->name);
    }
}

// In place: "/" first for an absolute name, then the components without empty and "." ones
// ("./a//b/." is "a/b", "./" and "." are ""). Tells whether a ".." component is left.
void normalise(char* name, bool* absolute, bool* dotdot) {
    *absolute = name[0] == '/';
    *dotdot = false;
    size_t n = *absolute ? 1 : 0;
    const size_t first = n;
    const char* p = name;
    while (*p != '\0') {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p != '\0' && *p != '/') ++p;
        const size_t length = size_t(p - start);
        if (length == 0 || (length == 1 && start[0] == '.')) continue;
        if (length == 2 && start[0] == '.' && start[1] == '.') *dotdot = true;
        if (n > first) name[n++] = '/';
        memmove(name + n, start, length);
        n += length;
    }
    name[n] = '\0';
}

// A name the card holds exactly as given: FAT refuses control characters and "*:<>?| (and takes
// "\" as a separator), drops trailing dots and blanks, and the device trims a leading blank.
TarWalkResult check_name(const char* name) {
    if (name[0] == ' ') return TarWalkBadName;
    size_t component = 0;
    for (const char* c = name;; ++c) {
        if (*c == '/' || *c == '\0') {
            if (component > kTarComponentMax) return TarWalkNameTooLong;
            if (c[-1] == '.' || c[-1] == ' ') return TarWalkBadName;
            if (*c == '\0') return TarWalkOk;
            component = 0;
            continue;
        }
        const uint8_t byte = uint8_t(*c);
        if (byte < 0x20 || byte == 0x7F || strchr("\"*:<>?|\\", byte) != nullptr) return TarWalkBadName;
        ++component;
    }
}

TarMemberKind kind_of(unsigned type) {
    switch (type) {
        case MTAR_TREG:
        case '7':
            return TarMemberFile;
        case MTAR_TDIR:
        case 'D':
            return TarMemberDirectory;
        default:
            return TarMemberSkipped;
    }
}

int on_member(Pass* p, mtar_t* tar, const mtar_header_t* header) {
    TarWalk* w = p->walk;
    TarWalkReport* r = p->report;
    // The name microtar parsed comes from the block recorded last: anything else would mean the
    // recording missed the header, and the names below would be wrong.
    if (memcmp(w->record, header->name, strlen(header->name)) != 0) return stop(p, TarWalkReadError);
    join_name(w, header);
    bool absolute = false, dotdot = false;
    normalise(w->name, &absolute, &dotdot);
    r->name = w->name;
    if (w->pax_sparse || header->type == 'S') return stop(p, TarWalkSparse);
    if (header->type == MTAR_TLNK) return stop(p, TarWalkHardLink);
    if (header->type == 'M' || header->type == 'N') return stop(p, TarWalkUnsupportedType);
    if (w->has_pax_size && w->pax_size != header->size) return stop(p, TarWalkBadExtension);
    if (!data_inside(p, tar)) return stop(p, TarWalkTruncated);
    TarMember member = {kind_of(header->type), header->type, header->size, r->offset, w->name};
    if (member.kind == TarMemberSkipped) {
        const bool known = header->type == MTAR_TSYM || header->type == MTAR_TCHR || header->type == MTAR_TBLK ||
                           header->type == MTAR_TFIFO || header->type == 'V';
        // An unknown type that carries data may be content the device would silently drop.
        if (!known && header->size > 0) return stop(p, TarWalkUnsupportedType);
    } else if (w->name[0] == '\0' || strcmp(w->name, "/") == 0) {
        // "./", "." and "/" name the destination itself, which is there already; no file can.
        if (member.kind == TarMemberFile) return stop(p, TarWalkBadName);
        clear_pending(w);
        return 0;
    } else if (absolute || dotdot) {
        member.kind = TarMemberOutside;
    } else {
        const TarWalkResult fits = check_name(w->name);
        if (fits != TarWalkOk) return stop(p, fits);
    }
    ++r->members;
    if (member.kind == TarMemberFile) {
        ++r->files;
        r->bytes += header->size;
    }
    if (member.kind == TarMemberDirectory) ++r->directories;
    clear_pending(w);
    if (p->callback != nullptr && p->callback(tar, &member, p->context) != 0) return stop(p, TarWalkStopped);
    return 0;
}

int on_header(mtar_t* tar, const mtar_header_t* header, void* argument) {
    auto* p = static_cast<Pass*>(argument);
    TarWalkReport* r = p->report;
    r->offset = tar->data_start - kTarRecordSize;
    r->name = "";
    p->next_end = round_up(uint64_t(tar->data_start) + header->size) + kTarRecordSize;
    switch (header->type) {
        case 'L':
            return read_long_name(p, tar, header->size);
        case 'K':
            // A long link name: only links use it, and hard links are refused, symbolic ones skipped.
            if (!data_inside(p, tar)) return stop(p, TarWalkTruncated);
            p->walk->pending = true;
            return 0;
        case 'x':
            return read_pax(p, tar, header->size, false);
        case 'g':
            return read_pax(p, tar, header->size, true);
        default:
            return on_member(p, tar, header);
    }
}

}  // namespace

const char* tar_walk_result_text(TarWalkResult result) {
    switch (result) {
        case TarWalkOk: return "ok";
        case TarWalkReadError: return "the archive could not be read";
        case TarWalkTruncated: return "the archive is cut short (it ends before its end-of-archive blocks)";
        case TarWalkBadChecksum: return "a header checksum does not match (not a tar archive, or a damaged one)";
        case TarWalkBadNumber: return "a header number is malformed, or a size or position is beyond 4 GiB";
        case TarWalkBadExtension:
            return "a long-name or pax extended header is malformed, names no member or disagrees with its member";
        case TarWalkHardLink: return "a hard link (the card has none: pack the files themselves, e.g. GNU tar --hard-dereference)";
        case TarWalkSparse: return "a sparse file (pack it without --sparse)";
        case TarWalkUnsupportedType:
            return "a member type the device cannot unpack (a multi-volume part, an old GNU long name, or an unknown type with data)";
        case TarWalkNameTooLong: return "a name longer than 1023 bytes, or a folder or file name longer than 255";
        case TarWalkBadName:
            return "a name the card cannot hold as given (control characters or \"*:<>?|\\, a name ending in '.' or ' ', "
                   "a leading ' ', or a file named as the destination folder)";
        case TarWalkStopped: return "stopped";
    }
    return "unknown";
}

TarWalkReport tar_walk(TarWalk* walk, mtar_t* tar, uint64_t archive_size, TarWalkCallback callback, void* context) {
    TarWalkReport report = {};
    report.name = "";
    if (walk == nullptr || !mtar_is_open(tar) || mtar_access_mode(tar) != 'r') {
        report.result = TarWalkReadError;
        return report;
    }
    clear_pending(walk);
    Pass pass = {walk, archive_size, callback, context, &report, kTarRecordSize};
    walk->inner_ops = tar->ops;
    walk->inner_stream = tar->stream;
    tar->ops = &recording_ops;
    tar->stream = walk;
    const int result = mtar_foreach(tar, on_header, &pass);
    tar->ops = walk->inner_ops;
    tar->stream = walk->inner_stream;
    if (result == kStop) return report;
    if (result == MTAR_ESUCCESS) {
        // An extended header must describe a member that follows it.
        if (walk->pending) report.result = TarWalkBadExtension;
        return report;
    }
    // microtar stopped at the next header: it is damaged, or could not be read (or reached).
    report.offset = uint32_t(pass.next_end - kTarRecordSize);
    report.name = "";
    switch (result) {
        case MTAR_EBADCHKSUM: report.result = TarWalkBadChecksum; break;
        case MTAR_EFAILURE: report.result = TarWalkBadNumber; break;
        default:
            report.result =
                archive_size != kTarSizeUnknown && pass.next_end > archive_size ? TarWalkTruncated : TarWalkReadError;
            break;
    }
    return report;
}
