#include "microtar.h"

#include <string.h>

namespace {

constexpr unsigned kRecord = 512;

unsigned round_up(unsigned n) { return (n + kRecord - 1) / kRecord * kRecord; }

// An octal number field: digits, then spaces or NULs. False when it holds anything else.
bool parse_octal(const char* field, size_t width, unsigned* value) {
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    uint64_t result = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        result = result * 8 + unsigned(field[i] - '0');
        if (result > 0xFFFFFFFFull) return false;
    }
    for (; i < width; ++i) {
        if (field[i] != ' ' && field[i] != '\0') return false;
    }
    *value = unsigned(result);
    return true;
}

int seek(mtar_t* tar, unsigned position) {
    const int result = tar->ops->seek(tar->stream, position);
    if (result != 0) return result < 0 ? result : MTAR_ESEEKFAIL;
    tar->position = position;
    return MTAR_ESUCCESS;
}

int read_raw(mtar_t* tar, void* data, unsigned size) {
    const int result = tar->ops->read(tar->stream, data, size);
    if (result < 0) return result;
    if (unsigned(result) != size) return MTAR_EREADFAIL;
    tar->position += size;
    return MTAR_ESUCCESS;
}

// Parses the raw header in `raw`; MTAR_ENULLRECORD for the end record.
int parse_header(const uint8_t* raw, mtar_header_t* header) {
    if (raw[148] == 0) return MTAR_ENULLRECORD;
    unsigned stored = 0;
    if (!parse_octal(reinterpret_cast<const char*>(raw) + 148, 8, &stored)) return MTAR_EBADCHKSUM;
    unsigned sum = 0;
    for (unsigned i = 0; i < kRecord; ++i) sum += (i >= 148 && i < 156) ? unsigned(' ') : raw[i];
    if (sum != stored) return MTAR_EBADCHKSUM;
    const char* text = reinterpret_cast<const char*>(raw);
    if (!parse_octal(text + 100, 8, &header->mode) || !parse_octal(text + 108, 8, &header->owner) ||
        !parse_octal(text + 124, 12, &header->size) || !parse_octal(text + 136, 12, &header->mtime)) {
        return MTAR_EFAILURE;
    }
    header->type = raw[156] == 0 ? unsigned(MTAR_TREG) : raw[156];
    memcpy(header->name, text, 100);
    header->name[100] = '\0';
    memcpy(header->linkname, text + 157, 100);
    header->linkname[100] = '\0';
    return MTAR_ESUCCESS;
}

}  // namespace

int mtar_init(mtar_t* tar, char access, const mtar_ops_t* ops, void* stream) {
    if (tar == nullptr || ops == nullptr || (access != 'r' && access != 'w')) return MTAR_EFAILURE;
    memset(tar, 0, sizeof *tar);
    tar->ops = ops;
    tar->stream = stream;
    tar->access = access;
    return MTAR_ESUCCESS;
}

int mtar_close(mtar_t* tar) {
    if (tar == nullptr || tar->access == 0) return MTAR_ESUCCESS;
    const int result = tar->ops->close != nullptr ? tar->ops->close(tar->stream) : MTAR_ESUCCESS;
    tar->access = 0;
    tar->stream = nullptr;
    return result;
}

int mtar_is_open(const mtar_t* tar) { return tar != nullptr && tar->access != 0; }

char mtar_access_mode(const mtar_t* tar) { return tar != nullptr ? tar->access : 0; }

int mtar_foreach(mtar_t* tar, mtar_foreach_cb callback, void* argument) {
    if (!mtar_is_open(tar) || tar->access != 'r' || callback == nullptr) return MTAR_EFAILURE;
    int result = seek(tar, 0);
    if (result != MTAR_ESUCCESS) return result;
    unsigned next = 0;
    for (;;) {
        uint8_t raw[kRecord];
        result = read_raw(tar, raw, kRecord);
        if (result != MTAR_ESUCCESS) return result;
        mtar_header_t header;
        result = parse_header(raw, &header);
        if (result == MTAR_ENULLRECORD) return MTAR_ESUCCESS;
        if (result != MTAR_ESUCCESS) return result;
        tar->data_start = next + kRecord;
        tar->data_size = header.size;
        tar->data_read = 0;
        // A member claiming more than any archive can hold is a broken header, not a seek target.
        if (uint64_t(tar->data_start) + round_up(header.size) > 0xFFFFFFFFull) return MTAR_EFAILURE;
        next = tar->data_start + round_up(header.size);
        result = callback(tar, &header, argument);
        if (result != 0) return result;
        if (tar->position != next) {
            result = seek(tar, next);
            if (result != MTAR_ESUCCESS) return result;
        }
    }
}

int mtar_read_data(mtar_t* tar, void* data, unsigned size) {
    if (!mtar_is_open(tar) || data == nullptr) return MTAR_EFAILURE;
    const unsigned left = tar->data_size - tar->data_read;
    if (left == 0) return 0;
    const unsigned want = size < left ? size : left;
    const unsigned at = tar->data_start + tar->data_read;
    if (tar->position != at) {
        const int result = seek(tar, at);
        if (result != MTAR_ESUCCESS) return result;
    }
    const int result = read_raw(tar, data, want);
    if (result != MTAR_ESUCCESS) return result;
    tar->data_read += want;
    return int(want);
}

int mtar_eof_data(const mtar_t* tar) { return tar == nullptr || tar->data_read >= tar->data_size; }
