#include "version/version.h"

#include "version/version_build.h"

namespace {
const Version build_version = {
    0xBE40,
    1,
    1,
    version_build_git_hash,
    version_build_git_branch,
    version_build_date,
    version_build_version,
    TORVANE_HW_TARGET,
    version_build_dirty,
    "Torvane",
    version_build_git_origin,
};

const Version& or_build(const Version* version) { return version != nullptr ? *version : build_version; }
}  // namespace

const Version* version_get(void) { return &build_version; }
const char* version_get_githash(const Version* v) { return or_build(v).git_hash; }
const char* version_get_gitbranch(const Version* v) { return or_build(v).git_branch; }
const char* version_get_builddate(const Version* v) { return or_build(v).build_date; }
const char* version_get_version(const Version* v) { return or_build(v).version; }
const char* version_get_gitbranchnum(void) { return version_build_git_branch_number; }
uint8_t version_get_target(const Version* v) { return or_build(v).target; }
bool version_get_dirty_flag(const Version* v) { return v != nullptr && v->build_is_dirty; }
