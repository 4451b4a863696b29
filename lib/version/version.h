// The build's version record: one constant per build, filled from the build (git, date).
#pragma once

#include <stdint.h>

typedef struct {
    uint16_t magic;  // 0xBE40
    uint8_t major;   // 1
    uint8_t minor;   // 1
    const char* git_hash;
    const char* git_branch;
    const char* build_date;
    const char* version;
    uint8_t target;  // hardware target number
    bool build_is_dirty;
    const char* firmware_origin;
    const char* git_origin;
} Version;

const Version* version_get(void);
// For a null record: the current build's value.
const char* version_get_githash(const Version* version);
const char* version_get_gitbranch(const Version* version);
const char* version_get_builddate(const Version* version);
const char* version_get_version(const Version* version);
// The build's branch number (commits on the branch), whatever the record.
const char* version_get_gitbranchnum(void);
uint8_t version_get_target(const Version* version);
// False for null.
bool version_get_dirty_flag(const Version* version);
