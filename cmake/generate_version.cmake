# Writes the build's version values (OUT) when they changed. Runs at every build.
function(git_value out)
    execute_process(COMMAND git ${ARGN} WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        set(value "unknown")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

git_value(hash rev-parse --short=8 HEAD)
git_value(branch rev-parse --abbrev-ref HEAD)
git_value(branch_number rev-list --count HEAD)
git_value(origin config --get remote.origin.url)
if(origin STREQUAL "unknown")
    set(origin "")
endif()
execute_process(COMMAND git status --porcelain --untracked-files=no WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE status ERROR_QUIET)
if(status STREQUAL "")
    set(dirty false)
else()
    set(dirty true)
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)

file(WRITE ${OUT}.tmp "// Generated at build time. Do not edit.
#include \"version/version_build.h\"
extern const char version_build_git_hash[] = \"${hash}\";
extern const char version_build_git_branch[] = \"${branch}\";
extern const char version_build_git_branch_number[] = \"${branch_number}\";
extern const char version_build_date[] = \"${date}\";
extern const char version_build_version[] = \"1.1.${branch_number}\";
extern const char version_build_git_origin[] = \"${origin}\";
extern const bool version_build_dirty = ${dirty};
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
