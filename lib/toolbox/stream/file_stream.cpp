#include "toolbox/stream/file_stream.h"

#include <stdlib.h>

#include "kora/core/check.h"

namespace {

struct FileStream {
    Stream stream_base;
    Storage* storage;
    File* file;
};

constexpr size_t kScratchNameMax = 255;

FileStream* as_file_stream(Stream* stream);

void file_stream_free(Stream* stream) {
    FileStream* s = as_file_stream(stream);
    storage_file_free(s->file);
    free(s);
}

bool file_stream_eof(Stream* stream) { return storage_file_eof(as_file_stream(stream)->file); }

void file_stream_clean(Stream* stream) {
    FileStream* s = as_file_stream(stream);
    storage_file_seek(s->file, 0, true);
    storage_file_truncate(s->file);
}

bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* s = as_file_stream(stream);
    const int64_t current = int64_t(uint32_t(storage_file_tell(s->file)));
    const int64_t size = int64_t(uint32_t(storage_file_size(s->file)));
    int64_t target = -1;
    switch (offset_type) {
        case StreamOffsetFromStart: target = offset; break;
        case StreamOffsetFromEnd: target = size + offset; break;
        case StreamOffsetFromCurrent: target = current + offset; break;
        default: break;
    }
    if (target < 0 || offset_type > StreamOffsetFromEnd) {
        storage_file_seek(s->file, 0, true);
        return false;
    }
    if (target > size) {
        storage_file_seek(s->file, uint32_t(size), true);
        return false;
    }
    return storage_file_seek(s->file, uint32_t(target), true);
}

size_t file_stream_tell(Stream* stream) { return size_t(uint32_t(storage_file_tell(as_file_stream(stream)->file))); }
size_t file_stream_size(Stream* stream) { return size_t(uint32_t(storage_file_size(as_file_stream(stream)->file))); }

size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(as_file_stream(stream)->file, data, size);
}

size_t file_stream_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(as_file_stream(stream)->file, data, size);
}

// Rewrites the file as head + inserted + tail through a scratch file beside it on the card.
bool file_stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx) {
    FileStream* s = as_file_stream(stream);
    Stream* scratch = file_stream_alloc(s->storage);
    KoraString* name = kora_string_alloc();
    storage_get_next_filename(s->storage, "/ext", ".scratch", ".pad", name, kScratchNameMax);
    KoraString* path = kora_string_alloc_printf("/ext/%s.pad", kora_string_get_cstr(name));
    bool ok = file_stream_open(scratch, kora_string_get_cstr(path), FSAM_READ_WRITE, FSOM_CREATE_NEW);
    if (ok) {
        const size_t pos = stream_tell(stream);
        const size_t remaining = stream_size(stream) - pos;
        const size_t to_delete = delete_size < remaining ? delete_size : remaining;
        const size_t tail = remaining - to_delete;
        ok = stream_rewind(stream) && stream_copy(stream, scratch, pos) == pos;
        if (ok && write_callback != nullptr) ok = write_callback(scratch, ctx);
        const size_t new_position = ok ? stream_tell(scratch) : 0;
        ok = ok && stream_seek(stream, int32_t(to_delete), StreamOffsetFromCurrent);
        ok = ok && stream_copy(stream, scratch, tail) == tail;
        if (ok) {
            const size_t total = stream_size(scratch);
            ok = stream_rewind(scratch) && stream_rewind(stream) && stream_copy(scratch, stream, total) == total &&
                 storage_file_truncate(s->file) && stream_seek(stream, int32_t(new_position), StreamOffsetFromStart);
        }
    }
    stream_free(scratch);
    storage_common_remove(s->storage, kora_string_get_cstr(path));
    kora_string_free(path);
    kora_string_free(name);
    return ok;
}

const StreamVTable file_stream_vtable = {
    file_stream_free, file_stream_eof,   file_stream_clean, file_stream_seek,
    file_stream_tell, file_stream_size, file_stream_write, file_stream_read,
    file_stream_delete_and_insert,
};

FileStream* as_file_stream(Stream* stream) {
    kora_check(stream != nullptr && stream->vtable == &file_stream_vtable, "not a file stream");
    return reinterpret_cast<FileStream*>(stream);
}

}  // namespace

Stream* file_stream_alloc(Storage* storage) {
    kora_check(storage != nullptr);
    auto* s = static_cast<FileStream*>(malloc(sizeof(FileStream)));
    s->stream_base.vtable = &file_stream_vtable;
    s->storage = storage;
    s->file = storage_file_alloc(storage);
    return &s->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return storage_file_open(as_file_stream(stream)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) { return storage_file_close(as_file_stream(stream)->file); }
