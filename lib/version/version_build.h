// Values of this build, generated at build time (cmake/generate_version.cmake).
#pragma once

extern const char version_build_git_hash[];
extern const char version_build_git_branch[];
extern const char version_build_git_branch_number[];
extern const char version_build_date[];
extern const char version_build_version[];
extern const char version_build_git_origin[];
extern const bool version_build_dirty;
