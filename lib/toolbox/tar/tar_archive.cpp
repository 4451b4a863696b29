#include "toolbox/tar/tar_archive.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "microtar.h"
#include "toolbox/compress/compress.h"
#include "toolbox/path.h"
#include "toolbox/tar/tar_walk.h"

struct TarArchive {
    Storage* storage;
    File* stream;
    mtar_t tar;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
    TarWalk* walk;  // the member walk's state, shared by the check and the unpacking passes
};

namespace {

constexpr const char* kTag = "TarArch";
constexpr size_t kExtractBuffer = 16384;
constexpr int kOpenAttempts = 10;
constexpr uint32_t kOpenRetryMs = 25;

// ---- plain transport -----------------------------------------------------------------------------

int mtar_storage_file_read(void* stream, void* data, unsigned size) {
    return storage_file_read(static_cast<File*>(stream), data, size) == size ? int(size) : MTAR_EREADFAIL;
}

int mtar_storage_file_write(void* stream, const void* data, unsigned size) {
    return storage_file_write(static_cast<File*>(stream), data, size) == size ? int(size) : MTAR_EWRITEFAIL;
}

int mtar_storage_file_seek(void* stream, unsigned offset) {
    return storage_file_seek(static_cast<File*>(stream), offset, true) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

int mtar_storage_file_close(void* stream) {
    if (stream != nullptr) storage_file_close(static_cast<File*>(stream));
    return MTAR_ESUCCESS;
}

const mtar_ops_t filesystem_ops = {mtar_storage_file_read, mtar_storage_file_write, mtar_storage_file_seek,
                                   mtar_storage_file_close};

// ---- compressed transport ----------------------------------------------------------------------

struct HeatshrinkStream {
    CompressConfigHeatshrink heatshrink_config;
    File* stream;
    CompressStreamDecoder* decoder;
};

int32_t file_read_cb(void* context, uint8_t* buffer, size_t size) {
    return int32_t(storage_file_read(static_cast<File*>(context), buffer, size));
}

int mtar_heatshrink_file_read(void* stream, void* data, unsigned size) {
    auto* hs = static_cast<HeatshrinkStream*>(stream);
    return compress_stream_decoder_read(hs->decoder, static_cast<uint8_t*>(data), size) ? int(size) : MTAR_EREADFAIL;
}

int mtar_heatshrink_file_seek(void* stream, unsigned offset) {
    auto* hs = static_cast<HeatshrinkStream*>(stream);
    if (offset == 0) {
        if (!storage_file_seek(hs->stream, kTarHeatshrinkHeaderSize, true)) return MTAR_ESEEKFAIL;
        return compress_stream_decoder_rewind(hs->decoder) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
    }
    // The reader only moves forwards within a pass; behind it would need a rewind.
    if (offset < compress_stream_decoder_position(hs->decoder)) return MTAR_ESEEKFAIL;
    return compress_stream_decoder_seek(hs->decoder, offset) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

int mtar_heatshrink_file_close(void* stream) {
    if (stream == nullptr) return MTAR_ESUCCESS;
    auto* hs = static_cast<HeatshrinkStream*>(stream);
    if (hs->decoder != nullptr) compress_stream_decoder_free(hs->decoder);
    storage_file_close(hs->stream);
    free(hs);
    return MTAR_ESUCCESS;
}

const mtar_ops_t heatshrink_ops = {mtar_heatshrink_file_read, nullptr, mtar_heatshrink_file_seek,
                                   mtar_heatshrink_file_close};

bool open_container(TarArchive* archive) {
    uint8_t header[kTarHeatshrinkHeaderSize];
    if (storage_file_read(archive->stream, header, sizeof header) != sizeof header ||
        memcmp(header, kTarHeatshrinkMagic, sizeof kTarHeatshrinkMagic) != 0) {
        return false;
    }
    auto* hs = static_cast<HeatshrinkStream*>(malloc(sizeof(HeatshrinkStream)));
    hs->heatshrink_config = {header[5], header[6], kTarHeatshrinkInputBufferSize};
    hs->stream = archive->stream;
    hs->decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &hs->heatshrink_config, file_read_cb, hs->stream);
    if (hs->decoder == nullptr) {
        // Parameters from the card that the decoder refuses: the open fails, nothing is left open.
        KORA_LOG_E(kTag, "Unsupported compression parameters: window %u, lookahead %u", unsigned(header[5]),
                   unsigned(header[6]));
        free(hs);
        return false;
    }
    mtar_init(&archive->tar, 'r', &heatshrink_ops, hs);
    return true;
}

// ---- unpacking ---------------------------------------------------------------------------------------

struct TarArchiveDirectoryOpParams {
    TarArchive* archive;
    const char* work_dir;
    TarArchiveNameConverter converter;
};

// Makes the folders above `dst_path` below `work_dir`, as GNU tar does for a file whose folders
// the archive does not list (it writes none for files named on its command line). True when one
// was made.
bool make_parent_folders(Storage* storage, const char* work_dir, const char* dst_path) {
    KoraString* folder = kora_string_alloc();
    bool made = false;
    const size_t length = strlen(dst_path);
    for (size_t at = strlen(work_dir) + 1; at < length; ++at) {
        if (dst_path[at] != '/') continue;
        kora_string_set_strn(folder, dst_path, at);
        made = storage_common_mkdir(storage, kora_string_get_cstr(folder)) == FSE_OK || made;
    }
    kora_string_free(folder);
    return made;
}

bool archive_extract_current_file(TarArchive* archive, const char* work_dir, const char* dst_path) {
    File* out = storage_file_alloc(archive->storage);
    auto* buffer = static_cast<uint8_t*>(malloc(kExtractBuffer));
    int attempts = kOpenAttempts;
    bool open = false;
    bool folders_tried = false;
    while (attempts > 0) {
        open = storage_file_open(out, dst_path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
        if (open) break;
        if (!folders_tried) {
            folders_tried = true;
            if (make_parent_folders(archive->storage, work_dir, dst_path)) {
                storage_file_close(out);
                continue;
            }
        }
        --attempts;
        KORA_LOG_W(kTag, "Failed to open '%s', reties: %d", dst_path, attempts);
        storage_file_close(out);
        kora_delay_ms(kOpenRetryMs);
    }
    bool ok = open;
    while (ok && !mtar_eof_data(&archive->tar)) {
        const int got = mtar_read_data(&archive->tar, buffer, kExtractBuffer);
        if (got <= 0) {
            ok = false;
            break;
        }
        ok = storage_file_write(out, buffer, size_t(got)) == size_t(got);
    }
    // The close writes what is still buffered and the file's entry: a card that fails there has
    // not taken the file either.
    if (open) ok = storage_file_close(out) && ok;
    storage_file_free(out);
    free(buffer);
    return ok;
}

int archive_extract_member_cb(mtar_t*, const TarMember* member, void* param) {
    auto* op = static_cast<TarArchiveDirectoryOpParams*>(param);
    TarArchive* archive = op->archive;
    const bool is_directory = member->kind == TarMemberDirectory || member->type == MTAR_TDIR;
    if (archive->unpack_cb != nullptr && !archive->unpack_cb(member->name, is_directory, archive->unpack_cb_context)) {
        KORA_LOG_W(kTag, "filter: skipping entry \"%s\"", member->name);
        return 0;
    }
    switch (member->kind) {
        case TarMemberOutside:
            KORA_LOG_W(kTag, "not extracting entry outside the destination \"%s\"", member->name);
            return 0;
        case TarMemberSkipped:
            KORA_LOG_W(kTag, "not extracting unsupported type \"%s\"", member->name);
            return 0;
        case TarMemberDirectory: {
            KoraString* path = kora_string_alloc();
            path_concat(op->work_dir, member->name, path);
            const bool made = storage_simply_mkdir(archive->storage, kora_string_get_cstr(path));
            kora_string_free(path);
            return made ? 0 : -1;
        }
        case TarMemberFile:
            break;
    }
    KORA_LOG_D(kTag, "Extracting %u bytes to '%s'", unsigned(member->size), member->name);
    KoraString* name = kora_string_alloc_set_str(member->name);
    if (op->converter != nullptr) op->converter(name);
    bool ok = true;
    if (!path_stays_inside(kora_string_get_cstr(name))) {
        KORA_LOG_W(kTag, "not extracting entry outside the destination \"%s\"", kora_string_get_cstr(name));
    } else {
        KoraString* path = kora_string_alloc();
        path_concat(op->work_dir, kora_string_get_cstr(name), path);
        ok = archive_extract_current_file(archive, op->work_dir, kora_string_get_cstr(path));
        kora_string_free(path);
    }
    kora_string_free(name);
    return ok ? 0 : -1;
}

// One pass over the open archive. A plain archive's size is known, so its walk tells a cut
// from a read error itself; a container's tar shows its end only when the compressed data runs
// out, which leaves the archive file read to its end.
TarWalkReport archive_walk(TarArchive* archive, TarWalkCallback callback, void* context) {
    if (mtar_access_mode(&archive->tar) != 'r') return tar_walk(archive->walk, &archive->tar, 0, nullptr, nullptr);
    const bool plain = archive->tar.ops == &filesystem_ops;
    const uint64_t size = storage_file_size(archive->stream);
    TarWalkReport report = tar_walk(archive->walk, &archive->tar, plain ? size : kTarSizeUnknown, callback, context);
    if (report.result == TarWalkReadError && !plain && storage_file_tell(archive->stream) >= size) {
        report.result = TarWalkTruncated;
    }
    if (report.result != TarWalkOk && report.result != TarWalkStopped) {
        if (report.name[0] != '\0') {
            KORA_LOG_E(kTag, "Archive refused at offset %lu ('%s'): %s", static_cast<unsigned long>(report.offset),
                       report.name, tar_walk_result_text(report.result));
        } else {
            KORA_LOG_E(kTag, "Archive refused at offset %lu: %s", static_cast<unsigned long>(report.offset),
                       tar_walk_result_text(report.result));
        }
    }
    return report;
}

TarArchive* checked(TarArchive* archive) {
    kora_check(archive != nullptr, "null archive");
    return archive;
}

}  // namespace

TarArchive* tar_archive_alloc(Storage* storage) {
    kora_check(storage != nullptr);
    auto* archive = static_cast<TarArchive*>(malloc(sizeof(TarArchive)));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    archive->walk = static_cast<TarWalk*>(malloc(sizeof(TarWalk)));
    return archive;
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    kora_check(!mtar_is_open(&checked(archive)->tar), "archive already open");
    if (mode != TarOpenModeRead && mode != TarOpenModeWrite && mode != TarOpenModeReadHeatshrink) return false;
    const bool write = mode == TarOpenModeWrite;
    // A failed open leaves the handle registered with the storage service until it is closed.
    if (!storage_file_open(archive->stream, path, write ? FSAM_WRITE : FSAM_READ,
                           write ? FSOM_CREATE_ALWAYS : FSOM_OPEN_EXISTING) ||
        (mode == TarOpenModeReadHeatshrink && !open_container(archive))) {
        storage_file_close(archive->stream);
        return false;
    }
    if (mode != TarOpenModeReadHeatshrink) mtar_init(&archive->tar, write ? 'w' : 'r', &filesystem_ops, archive->stream);
    return true;
}

void tar_archive_free(TarArchive* archive) {
    checked(archive);
    if (mtar_is_open(&archive->tar)) mtar_close(&archive->tar);
    storage_file_free(archive->stream);
    free(archive->walk);
    free(archive);
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    checked(archive)->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total) {
    if (mtar_access_mode(&checked(archive)->tar) == 'w') return false;
    if (processed != nullptr) *processed = int32_t(storage_file_tell(archive->stream));
    if (total != nullptr) *total = int32_t(storage_file_size(archive->stream));
    return true;
}

TarWalkReport tar_archive_check(TarArchive* archive) { return archive_walk(checked(archive), nullptr, nullptr); }

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    checked(archive);
    KORA_LOG_I(kTag, "Restoring '%s'", destination);
    TarArchiveDirectoryOpParams params = {archive, destination, converter};
    return archive_walk(archive, archive_extract_member_cb, &params).result == TarWalkOk;
}
