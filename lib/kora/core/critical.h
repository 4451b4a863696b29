// Critical sections that work in threads, in interrupts and before the scheduler starts.
#pragma once

#include <stdint.h>

typedef struct {
    uint32_t isrm;        // saved interrupt mask (interrupt path), or PRIMASK before the scheduler
    bool from_isr;        // entered in an interrupt or with interrupts masked
    bool kernel_running;  // the scheduler was running
} __KoraCriticalInfo;

__KoraCriticalInfo __kora_critical_enter(void);
void __kora_critical_exit(__KoraCriticalInfo info);

// RAII form for C++ callers: the section ends with the scope.
class KoraCriticalSection {
public:
    KoraCriticalSection() : info_(__kora_critical_enter()) {}
    ~KoraCriticalSection() { __kora_critical_exit(info_); }
    KoraCriticalSection(const KoraCriticalSection&) = delete;
    KoraCriticalSection& operator=(const KoraCriticalSection&) = delete;

private:
    __KoraCriticalInfo info_;
};
