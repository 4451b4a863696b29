#include "toolbox/update_lib/resources/manifest.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "toolbox/hex.h"
#include "toolbox/stream/buffered_file_stream.h"
#include "toolbox/strint.h"

namespace {

constexpr size_t kHashDigits = 32;

ResourceManifestReader* checked(ResourceManifestReader* reader) {
    kora_assert(reader != nullptr);
    return reader;
}

void clear(ResourceManifestEntry* entry) {
    entry->type = ResourceManifestEntryTypeUnknown;
    kora_string_reset(entry->name);
    entry->size = 0;
    memset(entry->hash, 0, sizeof entry->hash);
}

ResourceManifestEntryType type_of(char c) {
    switch (c) {
        case 'V': return ResourceManifestEntryTypeVersion;
        case 'T': return ResourceManifestEntryTypeTimestamp;
        case 'D': return ResourceManifestEntryTypeDirectory;
        case 'F': return ResourceManifestEntryTypeFile;
        default: return ResourceManifestEntryTypeUnknown;
    }
}

}  // namespace

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage) {
    auto* reader = static_cast<ResourceManifestReader*>(malloc(sizeof(ResourceManifestReader)));
    reader->storage = storage;
    reader->stream = buffered_file_stream_alloc(storage);
    reader->linebuf = kora_string_alloc();
    reader->entry.name = kora_string_alloc();
    return reader;
}

void resource_manifest_reader_free(ResourceManifestReader* reader) {
    checked(reader);
    buffered_file_stream_close(reader->stream);
    stream_free(reader->stream);
    kora_string_free(reader->linebuf);
    kora_string_free(reader->entry.name);
    free(reader);
}

bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* path) {
    checked(reader)->failed = false;
    return buffered_file_stream_open(reader->stream, path, FSAM_READ, FSOM_OPEN_EXISTING);
}

namespace {

enum class Line : uint8_t { Usable, Skip, End };

// Parses one line into the reader's entry: usable, to be skipped, or the end of the reading (a
// file size that does not parse).
Line parse_line(ResourceManifestReader* reader, KoraString* line) {
    ResourceManifestEntry* entry = &reader->entry;
    clear(entry);
    kora_string_trim(line, " \n\r\t");
    if (kora_string_empty(line)) return Line::Skip;
    const ResourceManifestEntryType type = type_of(kora_string_get_cstr(line)[0]);
    if (type == ResourceManifestEntryTypeUnknown) return Line::Skip;
    entry->type = type;
    kora_string_right(line, 2);
    if (type != ResourceManifestEntryTypeFile) {
        kora_string_set(entry->name, line);
        return Line::Usable;
    }
    // Exactly 32 hash digits before the first ':'; anything else is not a file line.
    if (kora_string_search_char(line, ':', 0) != kHashDigits) {
        clear(entry);
        return Line::Skip;
    }
    const char* text = kora_string_get_cstr(line);
    for (size_t i = 0; i < sizeof entry->hash; ++i) hex_chars_to_uint8(text + 2 * i, &entry->hash[i]);
    kora_string_right(line, kHashDigits + 1);
    if (strint_to_uint32(kora_string_get_cstr(line), nullptr, &entry->size, 10) != StrintParseNoError) return Line::End;
    const size_t separator = kora_string_search_char(line, ':', 0);
    kora_string_right(line, separator == size_t(-1) ? kora_string_size(line) : separator + 1);
    kora_string_set(entry->name, line);
    return Line::Usable;
}

}  // namespace

namespace {

ResourceManifestEntry* fail(ResourceManifestReader* reader) {
    reader->failed = true;
    clear(&reader->entry);
    return nullptr;
}

// The next whole line into the line buffer; false at the end of the file or once a read failed.
// A line without its line feed is whole only at the end of the file: anywhere else a read broke
// it off, and parsed it could name another file ("dir/file_00" for "dir/file_001.bin").
bool read_whole_line(ResourceManifestReader* reader) {
    if (reader->failed) return false;
    const bool got = stream_read_line(reader->stream, reader->linebuf);
    const size_t length = kora_string_size(reader->linebuf);
    if (got && kora_string_get_cstr(reader->linebuf)[length - 1] == '\n') return true;
    if (stream_eof(reader->stream)) return got;
    reader->failed = true;
    return false;
}

}  // namespace

ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader) {
    checked(reader);
    clear(&reader->entry);
    while (read_whole_line(reader)) {
        switch (parse_line(reader, reader->linebuf)) {
            case Line::Usable: return &reader->entry;
            case Line::End: return nullptr;
            case Line::Skip: break;
        }
    }
    return nullptr;
}

// Walks back one line at a time from the start of the entry read last (or the end of the file)
// to the nearest usable line, and leaves the stream at that line's start. Counting lines alone
// would find the same entry again whenever an empty or unusable line lies between two entries.
// Every step needs the card: a seek or read that fails ends the walk as a failure.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader) {
    checked(reader);
    if (reader->failed) return nullptr;
    Stream* stream = reader->stream;
    size_t boundary = stream_tell(stream);  // the start of the line read last, or the end
    while (boundary > 0) {
        // The line before `boundary` starts after the line feed before its own last byte.
        if (!stream_seek(stream, int32_t(boundary - 1), StreamOffsetFromStart)) return fail(reader);
        const size_t line_start = stream_seek_to_char(stream, '\n', StreamDirectionBackward) ? stream_tell(stream) + 1 : 0;
        if (!stream_seek(stream, int32_t(line_start), StreamOffsetFromStart)) return fail(reader);
        // The line read must end exactly at `boundary`; a search that failed on the card reads as
        // "no line feed before" and would give another line.
        stream_read_line(stream, reader->linebuf);
        if (stream_tell(stream) != boundary) return fail(reader);
        const Line parsed = parse_line(reader, reader->linebuf);
        if (!stream_seek(stream, int32_t(line_start), StreamOffsetFromStart)) return fail(reader);
        if (parsed == Line::Usable) return &reader->entry;
        if (parsed == Line::End) return nullptr;
        boundary = line_start;
    }
    clear(&reader->entry);
    return nullptr;
}

bool resource_manifest_rewind(ResourceManifestReader* reader) {
    if (!stream_rewind(checked(reader)->stream)) reader->failed = true;
    return !reader->failed;
}

bool resource_manifest_reader_failed(const ResourceManifestReader* reader) {
    kora_assert(reader != nullptr);
    return reader->failed;
}
