// What the firmware's Kermit sender needs of the runtime when it runs as a host program: the
// crash path (a message and an abort) and the log (to stderr, when asked for).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "firmware_shims.h"
#include "kora/core/check.h"
#include "kora/core/log.h"

namespace {
bool g_verbose = false;
}  // namespace

void kermit_tool_set_verbose(bool verbose) { g_verbose = verbose; }

extern "C" [[noreturn]] void __kora_crash_implementation(const char* message) {
    const auto code = reinterpret_cast<uintptr_t>(message);
    const char* text = code == 0 ? "Fatal Error" : code == 1 ? "kora_assert failed" : code == 2 ? "kora_check failed" : message;
    std::fprintf(stderr, "torvane-kermit-send: %s\n", text);
    std::abort();
}

void kora_log_print_format(KoraLogLevel level, const char* tag, const char* format, ...) {
    if (!g_verbose && level > KoraLogLevelWarn) return;
    static const char letters[] = "  EWIDT";
    std::fprintf(stderr, "[%c][%s] ", level <= KoraLogLevelTrace ? letters[level] : '?', tag);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}
