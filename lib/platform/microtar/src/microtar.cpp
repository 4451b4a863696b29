#include "microtar.h"

#include <string.h>

namespace {

constexpr unsigned kRecord = 512;

uint64_t round_up(uint64_t n) { return (n + kRecord - 1) / kRecord * kRecord; }

// A number field: octal digits (after leading spaces, followed by spaces or NULs only), or the
// base-256 form GNU tar writes where octal cannot hold the value (an owner above 2097151, a time
// before 1970, a size of 8 GiB and more): the first byte's top bit set, then a big-endian two's
// complement number of the field's remaining 8 x width - 1 bits. False for anything else. The
// value saturates at the 64-bit range.
bool parse_number(const char* field, size_t width, int64_t* value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(field);
    if (bytes[0] & 0x80) {
        // Bit 6 of the first byte is the sign; the value bits start below it.
        int64_t result = (bytes[0] & 0x40) ? int64_t(bytes[0] & 0x3F) - 0x40 : int64_t(bytes[0] & 0x3F);
        for (size_t i = 1; i < width; ++i) {
            if (result > (INT64_MAX >> 8) || result < (INT64_MIN >> 8)) {
                *value = result < 0 ? INT64_MIN : INT64_MAX;
                return true;
            }
            result = result * 256 + bytes[i];
        }
        *value = result;
        return true;
    }
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    int64_t result = 0;  // at most 12 octal digits: 36 bits
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) result = result * 8 + (field[i] - '0');
    for (; i < width; ++i) {
        if (field[i] != ' ' && field[i] != '\0') return false;
    }
    *value = result;
    return true;
}

// A field the reader passes on but does not act on (mode, owner, time): any number is accepted,
// clamped to what the header record holds.
bool parse_clamped(const char* field, size_t width, unsigned* value) {
    int64_t number = 0;
    if (!parse_number(field, width, &number)) return false;
    *value = number < 0 ? 0u : number > int64_t(UINT32_MAX) ? UINT32_MAX : unsigned(number);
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
    const char* text = reinterpret_cast<const char*>(raw);
    int64_t stored = 0;
    if (raw[148] & 0x80 || !parse_number(text + 148, 8, &stored)) return MTAR_EBADCHKSUM;
    // The sum of the header's bytes with the checksum field as blanks: unsigned as POSIX has it,
    // or signed as some historic writers computed it.
    int64_t sum = 0, signed_sum = 0;
    for (unsigned i = 0; i < kRecord; ++i) {
        const uint8_t byte = (i >= 148 && i < 156) ? uint8_t(' ') : raw[i];
        sum += byte;
        signed_sum += int8_t(byte);
    }
    if (stored != sum && stored != signed_sum) return MTAR_EBADCHKSUM;
    int64_t size = 0;
    if (!parse_clamped(text + 100, 8, &header->mode) || !parse_clamped(text + 108, 8, &header->owner) ||
        !parse_clamped(text + 136, 12, &header->mtime) || !parse_number(text + 124, 12, &size)) {
        return MTAR_EFAILURE;
    }
    // The size is acted upon: one the record cannot hold exactly is a broken header.
    if (size < 0 || size > int64_t(UINT32_MAX)) return MTAR_EFAILURE;
    header->size = unsigned(size);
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
        if (tar->data_start + round_up(header.size) > 0xFFFFFFFFull) return MTAR_EFAILURE;
        next = unsigned(tar->data_start + round_up(header.size));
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
