# Firmware modules: one build target per module, with the layers the build enforces.
#
# A module's public headers are reachable only through an include root generated for it in the
# build tree (build/<preset>/include/<module>/<prefix>/<header>, links to the sources), so a file
# can include exactly the headers of its own module and of the modules it declares as
# dependencies: anything else is "file not found". A module may declare dependencies only on
# modules of its own layer or below; an upward dependency stops the configuration.
#
# Layers, bottom to top (ARCHITECTURE.md):
#   platform      our kernel, FAT module, register definitions; the check header every layer uses
#   base          small libraries with no runtime: dates, the version record
#   board         the kora_hal interface (the board layer's contract)
#   runtime       kora: threads, records, log, sync objects, heap, event loop
#   backend       what implements the board contract (drivers, disk bridge) on top of the runtime
#   service_api   the client APIs of services that lower-level libraries take (storage)
#   toolbox       toolbox and the update library
#   applications  services and the updater, the service table
#   image         start-up: the image's entry and what it starts
set(TORVANE_LAYERS platform base board runtime backend service_api toolbox applications image)
define_property(TARGET PROPERTY TORVANE_LAYER BRIEF_DOCS "layer index of a firmware module")

set(TORVANE_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)

# torvane_module(NAME LAYER layer [PREFIX dir] [SOURCES ...] [HEADERS ...] [DEPS ...]
#                [PRIVATE_INCLUDES ...] [LIBS ...])
# Without SOURCES the module is header-only (an interface). LIBS are outside libraries (cJSON).
function(torvane_module name)
    cmake_parse_arguments(M "" "LAYER;PREFIX" "SOURCES;HEADERS;DEPS;PRIVATE_INCLUDES;LIBS" ${ARGN})
    list(FIND TORVANE_LAYERS "${M_LAYER}" layer)
    if(layer EQUAL -1)
        message(FATAL_ERROR "module ${name}: unknown layer '${M_LAYER}'")
    endif()

    set(root ${TORVANE_INCLUDE_ROOTS}/${name})
    file(REMOVE_RECURSE ${root})
    foreach(header IN LISTS M_HEADERS)
        get_filename_component(header_name ${header} NAME)
        if(M_PREFIX)
            set(link ${root}/${M_PREFIX}/${header_name})
        else()
            set(link ${root}/${header_name})
        endif()
        get_filename_component(link_dir ${link} DIRECTORY)
        file(MAKE_DIRECTORY ${link_dir})
        get_filename_component(header_path ${header} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
        file(CREATE_LINK ${header_path} ${link} SYMBOLIC)
    endforeach()
    file(MAKE_DIRECTORY ${root})

    if(M_SOURCES)
        add_library(${name} STATIC ${M_SOURCES})
        set(scope PUBLIC)
        # Every firmware archive is named libfw_*.a: the host link finds its statics by that name.
        set_target_properties(${name} PROPERTIES OUTPUT_NAME fw_${name})
        target_compile_options(${name} PRIVATE ${TORVANE_FW_OPTIONS})
        target_include_directories(${name} PRIVATE ${M_PRIVATE_INCLUDES})
        torvane_firmware_archive(${name})
    else()
        add_library(${name} INTERFACE)
        set(scope INTERFACE)
    endif()
    target_include_directories(${name} ${scope} ${root})
    set_target_properties(${name} PROPERTIES TORVANE_LAYER ${layer})

    foreach(dep IN LISTS M_DEPS)
        if(NOT TARGET ${dep})
            message(FATAL_ERROR "module ${name}: dependency ${dep} is not a module (define it first)")
        endif()
        get_target_property(dep_layer ${dep} TORVANE_LAYER)
        if(dep_layer GREATER layer)
            list(GET TORVANE_LAYERS ${dep_layer} dep_layer_name)
            message(FATAL_ERROR "module ${name} (layer ${M_LAYER}) may not depend on ${dep} "
                                "(layer ${dep_layer_name}): dependencies only go downwards")
        endif()
    endforeach()
    target_link_libraries(${name} ${scope} ${M_DEPS} ${M_LIBS})
    set_property(GLOBAL APPEND PROPERTY TORVANE_MODULES ${name})
    if(M_SOURCES)
        set_property(GLOBAL APPEND PROPERTY TORVANE_FIRMWARE_ARCHIVES ${name})
    endif()
endfunction()

# The firmware archives together, for a program's link: they call each other in both directions
# where a contract sits between them (runtime -> board backend -> runtime, kernel <-> port), so
# they are searched as one group, with the program's other archives (ARGN) in it.
function(torvane_link_firmware target)
    get_property(archives GLOBAL PROPERTY TORVANE_FIRMWARE_ARCHIVES)
    set(files "")
    foreach(archive IN LISTS archives ARGN)
        list(APPEND files $<TARGET_FILE:${archive}>)
        add_dependencies(${target} ${archive})
    endforeach()
    target_link_libraries(${target} PRIVATE -Wl,--start-group ${files} -Wl,--end-group)
endfunction()

# A linker script made from a template and the memory-map facts (stm32u5/memory_map.h with the
# generated stm32u5/chip_memory.h), by the C preprocessor of this target's compiler; more include
# directories may follow (ARGN). Sets <var> to the generated file's path.
function(torvane_linker_script var template)
    get_filename_component(name ${template} NAME_WE)
    set(out ${CMAKE_BINARY_DIR}/${name}.ld)
    list(TRANSFORM ARGN PREPEND -I OUTPUT_VARIABLE extra_includes)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c -I${CMAKE_SOURCE_DIR}/lib/platform/stm32u5/include
                -I${TORVANE_GENERATED}/stm32u5 ${extra_includes} ${CMAKE_SOURCE_DIR}/${template} -o ${out}
        DEPENDS ${CMAKE_SOURCE_DIR}/${template} ${CMAKE_SOURCE_DIR}/lib/platform/stm32u5/include/stm32u5/memory_map.h
                ${STM32U5_CHIP_MEMORY_HEADER}
        COMMENT "Linker script ${name}.ld from the memory map")
    add_custom_target(${name}_ld DEPENDS ${out})
    set(${var} ${out} PARENT_SCOPE)
endfunction()
