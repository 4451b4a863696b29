# The device image: torvane_image.elf for the STM32U5, running from RAM (vector table, reset
# handler, the linker script made from the memory-map facts), and its size against the budget.

torvane_linker_script(TORVANE_IMAGE_LD cmake/stm32u5_image.ld.in)

add_executable(torvane_image targets/device/src/startup.cpp targets/device/src/unimplemented.cpp)
set_target_properties(torvane_image PROPERTIES SUFFIX .elf LINK_DEPENDS ${TORVANE_IMAGE_LD})
add_dependencies(torvane_image stm32u5_image_ld)
target_compile_options(torvane_image PRIVATE ${TORVANE_FW_OPTIONS})
torvane_uses_firmware(torvane_image)
# cJSON for the device: Debian ships it for the host only; scripts/deps unpacks Debian's source of
# the same version into build/deps/cjson. Without a source tree its calls are in the
# unimplemented set.
set(TORVANE_CJSON_SOURCE_DIR "" CACHE PATH "cJSON source tree to compile into the device image")
if(NOT TORVANE_CJSON_SOURCE_DIR AND EXISTS ${CMAKE_SOURCE_DIR}/build/deps/cjson/cJSON.c)
    set(TORVANE_CJSON_SOURCE_DIR ${CMAKE_SOURCE_DIR}/build/deps/cjson)
endif()
if(TORVANE_CJSON_SOURCE_DIR)
    add_library(cjson_device STATIC ${TORVANE_CJSON_SOURCE_DIR}/cJSON.c)
    target_include_directories(cjson_device PRIVATE ${TORVANE_CJSON_SOURCE_DIR})
    target_compile_options(cjson_device PRIVATE -fstack-usage)
    target_compile_definitions(torvane_image PRIVATE TORVANE_HAS_CJSON=1)
    torvane_link_firmware(torvane_image cjson_device)
    # cJSON prints and reads numbers with the C library's floating-point formats.
    target_link_options(torvane_image PRIVATE "SHELL:-u _printf_float" "SHELL:-u _scanf_float")
else()
    message(WARNING "no cJSON source tree (run scripts/deps): the device image stops at its first JSON call")
    torvane_link_firmware(torvane_image)
endif()
target_link_libraries(torvane_image PRIVATE cjson_api)
target_link_options(torvane_image PRIVATE
    -T${TORVANE_IMAGE_LD} --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections
    -Wl,--wrap=__assert_func -Wl,--wrap=_malloc_r -Wl,--wrap=_free_r -Wl,--wrap=_calloc_r -Wl,--wrap=_realloc_r
    -Wl,-Map=${CMAKE_BINARY_DIR}/torvane_image.map
    # Kept although no code reads it: debuggers and the simulated board find the tasks with it.
    -Wl,--undefined=ulTaskDebugLayout)

find_program(TORVANE_SIZE arm-none-eabi-size REQUIRED)
add_custom_command(TARGET torvane_image POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DSIZE=${TORVANE_SIZE} -DELF=$<TARGET_FILE:torvane_image>
            -DMEMORY_MAP=${CMAKE_SOURCE_DIR}/lib/platform/stm32u5/include/stm32u5/memory_map.h
            -P ${CMAKE_SOURCE_DIR}/cmake/size_report.cmake
    COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_BINARY_DIR} -DEXCLUDE=/an505_tests.dir/ -DTOP=12
            -P ${CMAKE_SOURCE_DIR}/cmake/stack_report.cmake
    VERBATIM)

include(cmake/an505_tests.cmake)
