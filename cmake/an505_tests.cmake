# The kernel and the runtime on an emulated Cortex-M33 (qemu-system-arm's MPS2+ AN505 board):
# the device's compiler, kernel, port and runtime, with the test board's own start-up, console
# and exit. Each CTest case boots the image once; the console is the test's output.

torvane_linker_script(TORVANE_AN505_LD targets/an505/an505.ld.in ${CMAKE_SOURCE_DIR}/targets/an505)
file(GLOB AN505_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/targets/an505/tests/*.cpp)
if(NOT TARGET cjson_device)
    # The workloads parse JSON: without a cJSON source tree they are left out.
    list(FILTER AN505_TESTS EXCLUDE REGEX "workload_tests\\.cpp$")
endif()
add_executable(an505_tests targets/an505/board_an505.cpp targets/an505/target_test.cpp ${AN505_TESTS}
    # The device's core-level drivers: interrupt names and fault enables, MPU, heap region, tick.
    targets/device/kora_hal/kora_hal_interrupt.cpp targets/device/kora_hal/kora_hal_memory.cpp
    targets/device/kora_hal/kora_hal_mpu.cpp targets/device/kora_hal/kora_hal_os.cpp)
set_target_properties(an505_tests PROPERTIES SUFFIX .elf LINK_DEPENDS ${TORVANE_AN505_LD})
add_dependencies(an505_tests an505_ld)
target_include_directories(an505_tests PRIVATE ${CMAKE_SOURCE_DIR}/targets/an505)
target_compile_options(an505_tests PRIVATE ${TORVANE_FW_OPTIONS})
torvane_uses_firmware(an505_tests)
# The runtime and what the measured workloads need (the manifest load: the update library and
# cJSON).
set(an505_archives kora kora_core kernel kernel_port_cm33)
if(TARGET cjson_device)
    list(APPEND an505_archives update_lib toolbox storage_api cjson_device)
endif()
set(an505_files "")
foreach(archive IN LISTS an505_archives)
    list(APPEND an505_files $<TARGET_FILE:${archive}>)
    add_dependencies(an505_tests ${archive})
endforeach()
target_link_libraries(an505_tests PRIVATE -Wl,--start-group ${an505_files} -Wl,--end-group)
target_link_options(an505_tests PRIVATE "SHELL:-u _printf_float" "SHELL:-u _scanf_float"
    -T${TORVANE_AN505_LD} --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections
    -Wl,--wrap=__assert_func -Wl,--wrap=_malloc_r -Wl,--wrap=_free_r -Wl,--wrap=_calloc_r -Wl,--wrap=_realloc_r
    -Wl,-Map=${CMAKE_BINARY_DIR}/an505_tests.map)
add_custom_command(TARGET an505_tests POST_BUILD
    COMMAND ${TORVANE_SIZE} $<TARGET_FILE:an505_tests>
    VERBATIM)

# Instruction counting makes every run the same: 1 ns of virtual time per instruction, and the
# clock jumps over idle time instead of waiting for it. REALTIME runs keep idle time in real
# time instead (the emulator wakes a sleeping core late when it skips idle time).
enable_testing()
find_program(TORVANE_QEMU qemu-system-arm)
if(NOT TORVANE_QEMU)
    message(WARNING "qemu-system-arm not found: the tests on the emulated Cortex-M33 are not registered")
    return()
endif()

# torvane_an505_test(NAME SELECT words [REALTIME] PASS regex [FAIL regex])
function(torvane_an505_test name)
    cmake_parse_arguments(T "REALTIME" "SELECT;PASS;FAIL" "" ${ARGN})
    set(sleep off)
    if(T_REALTIME)
        set(sleep on)
    endif()
    add_test(NAME ${name} COMMAND ${TORVANE_QEMU} -M mps2-an505 -nographic -monitor none -serial stdio
        -semihosting-config enable=on,target=native -icount shift=0,align=off,sleep=${sleep}
        -kernel $<TARGET_FILE:an505_tests> -append "${T_SELECT}")
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "${T_PASS}")
    if(T_FAIL)
        set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "${T_FAIL}")
    endif()
    if(T_REALTIME)
        set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
endfunction()

set(an505_passed "\\[  PASSED  \\] [0-9]+ tests")
set(an505_failed "\\[  FAILED  \\]|\\[  TIMEOUT \\]|\\[CRASH\\]")
torvane_an505_test(An505.Kernel SELECT Kernel PASS "${an505_passed}" FAIL "${an505_failed}")
torvane_an505_test(An505.Runtime SELECT Runtime PASS "${an505_passed}" FAIL "${an505_failed}")
if(TARGET cjson_device)
    torvane_an505_test(An505.Workload SELECT Workload PASS "${an505_passed}" FAIL "${an505_failed}")
endif()
torvane_an505_test(An505.RealTime SELECT RealTime REALTIME PASS "${an505_passed}" FAIL "${an505_failed}")

# Crashes: the report on the console must be the device's, down to the registers.
set(an505_crashed "\\[ CRASHED  \\] as the test expects")
torvane_an505_test(An505.Crash.NullPointerWrite SELECT Crash.NullPointerWrite
    PASS "Mem fault:.* - data access violation.* -- at 0x10.* -- NULL pointer dereference.*\\[CRASH\\]\\[ISR MemMgmt\\] MemManage.*${an505_crashed}")
torvane_an505_test(An505.Crash.StackOverflow SELECT Crash.StackOverflow
    PASS "Usage fault.* - stack overflow.*\\[CRASH\\]\\[ISR UsageFault\\] UsageFault.*${an505_crashed}")
torvane_an505_test(An505.Crash.StackOverflowIntoTheGuard SELECT Crash.StackOverflowIntoTheGuard
    PASS "Mem fault:.* - data access violation.* -- MPU fault, possibly stack overflow.*\\[CRASH\\]\\[ISR MemMgmt\\] MemManage.*${an505_crashed}")
torvane_an505_test(An505.Crash.FailedCheck SELECT Crash.FailedCheckShowsTheCallersRegisters
    PASS "\\[CRASH\\]\\[Test\\] kora_check failed.*r0 : badc0de.*r1 : 11111111.*r2 : 22222222.*r3 : 33333333.*r4 : 44444444.*r5 : 55555555.*r6 : 66666666.*r7 : 77777777.*r8 : 88888888.*r9 : 99999999.*r10 : aaaaaaaa.*r11 : bbbbbbbb.*stack watermark: [0-9]+.*${an505_crashed}")
torvane_an505_test(An505.Crash.FailedCheckKeepsR0 SELECT Crash.FailedCheckKeepsTheFirstArgumentRegister
    PASS "\\[CRASH\\]\\[Test\\] kora_check failed.*r0 : badc0de.*${an505_crashed}")
