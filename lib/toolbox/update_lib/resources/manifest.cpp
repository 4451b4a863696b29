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
    return buffered_file_stream_open(checked(reader)->stream, path, FSAM_READ, FSOM_OPEN_EXISTING);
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

ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader) {
    checked(reader);
    clear(&reader->entry);
    while (stream_read_line(reader->stream, reader->linebuf)) {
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
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader) {
    checked(reader);
    size_t boundary = stream_tell(reader->stream);  // the start of the line read last, or the end
    while (boundary > 0) {
        // The line before `boundary` starts after the line feed before its own last byte.
        kora_check(stream_seek(reader->stream, int32_t(boundary - 1), StreamOffsetFromStart));
        const size_t line_start =
            stream_seek_to_char(reader->stream, '\n', StreamDirectionBackward) ? stream_tell(reader->stream) + 1 : 0;
        kora_check(stream_seek(reader->stream, int32_t(line_start), StreamOffsetFromStart));
        stream_read_line(reader->stream, reader->linebuf);
        const Line parsed = parse_line(reader, reader->linebuf);
        kora_check(stream_seek(reader->stream, int32_t(line_start), StreamOffsetFromStart));
        if (parsed == Line::Usable) return &reader->entry;
        if (parsed == Line::End) return nullptr;
        boundary = line_start;
    }
    clear(&reader->entry);
    return nullptr;
}

bool resource_manifest_rewind(ResourceManifestReader* reader) { return stream_rewind(checked(reader)->stream); }
