#include "kora/core/memmgr_heap.h"

#include <string.h>

#include "kora/core/asan.h"
#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora_hal/kora_hal_memory.h"

namespace {

// Links are stored as 32-bit addresses: the header is 8 bytes as on the device, also in the
// simulation, where RAM sits at its device address.
struct BlockLink {
    uint32_t pxNextFreeBlock;
    uint32_t xBlockSize;
};
static_assert(sizeof(BlockLink) == 8);

constexpr size_t kHeaderSize = sizeof(BlockLink);
constexpr size_t kAlignment = 8;
constexpr size_t kMinimumBlockSize = kHeaderSize * 2;
constexpr uint32_t xBlockAllocatedBit = 0x80000000u;

BlockLink xStart;
BlockLink* pxEnd;
size_t xFreeBytesRemaining;
size_t xMinimumEverFreeBytesRemaining;
uintptr_t region_start;
size_t region_size;
bool initialised;

BlockLink* block_at(uint32_t address) { return reinterpret_cast<BlockLink*>(uintptr_t(address)); }
uint32_t address_of(const BlockLink* block) { return uint32_t(reinterpret_cast<uintptr_t>(block)); }

// ---- per-thread trace -------------------------------------------------------------------------

struct MemmgrHeapAllocDict_pair_s {
    void* key;
    size_t value;
    MemmgrHeapAllocDict_pair_s* next;
};
struct MemmgrHeapAllocDict {
    TaskHandle_t thread;
    MemmgrHeapAllocDict_pair_s* pairs;
    MemmgrHeapAllocDict* next;
};
MemmgrHeapAllocDict* memmgr_heap_thread_dict;
uint32_t memmgr_heap_thread_trace_depth;

MemmgrHeapAllocDict* find_trace(TaskHandle_t thread) {
    for (MemmgrHeapAllocDict* d = memmgr_heap_thread_dict; d != nullptr; d = d->next) {
        if (d->thread == thread) return d;
    }
    return nullptr;
}

void trace_malloc(void* pointer, size_t size) {
    if (memmgr_heap_thread_trace_depth != 0 || xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return;
    MemmgrHeapAllocDict* dict = find_trace(xTaskGetCurrentTaskHandle());
    if (dict == nullptr) return;
    memmgr_heap_thread_trace_depth++;
    auto* pair = static_cast<MemmgrHeapAllocDict_pair_s*>(pvPortMalloc(sizeof(MemmgrHeapAllocDict_pair_s)));
    pair->key = pointer;
    pair->value = size;
    pair->next = dict->pairs;
    dict->pairs = pair;
    memmgr_heap_thread_trace_depth--;
}

void trace_free(void* pointer) {
    if (memmgr_heap_thread_trace_depth != 0 || xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return;
    MemmgrHeapAllocDict* dict = find_trace(xTaskGetCurrentTaskHandle());
    if (dict == nullptr) return;
    memmgr_heap_thread_trace_depth++;
    for (MemmgrHeapAllocDict_pair_s** link = &dict->pairs; *link != nullptr; link = &(*link)->next) {
        if ((*link)->key == pointer) {
            MemmgrHeapAllocDict_pair_s* found = *link;
            *link = found->next;
            vPortFree(found);
            break;
        }
    }
    memmgr_heap_thread_trace_depth--;
}

// ---- heap ---------------------------------------------------------------------------------------
//
// Under AddressSanitizer the whole region is off limits except the bytes each allocation asked
// for: headers, rounding slack and free blocks are poisoned, so an overflow or a use after free
// of a firmware allocation is reported like one of the host's own. The allocator's functions
// walk headers and are exempt from the checks.

KORA_NO_SANITIZE_ADDRESS void initialise() {
    const KoraHalMemoryRegion region = kora_hal_memory_get_region(0);
    region_start = region.start;
    region_size = region.size_bytes;
    const uintptr_t aligned = (region.start + kAlignment - 1) & ~uintptr_t(kAlignment - 1);
    const uintptr_t end = (region.start + region.size_bytes - kHeaderSize) & ~uintptr_t(kAlignment - 1);
    pxEnd = reinterpret_cast<BlockLink*>(end);
    pxEnd->xBlockSize = 0;
    pxEnd->pxNextFreeBlock = 0;
    auto* first = reinterpret_cast<BlockLink*>(aligned);
    first->xBlockSize = uint32_t(end - aligned);
    first->pxNextFreeBlock = address_of(pxEnd);
    xStart.pxNextFreeBlock = address_of(first);
    xStart.xBlockSize = 0;
    xFreeBytesRemaining = first->xBlockSize;
    xMinimumEverFreeBytesRemaining = first->xBlockSize;
    memmgr_heap_thread_dict = nullptr;
    memmgr_heap_thread_trace_depth = 0;
    initialised = true;
    KORA_ASAN_POISON(reinterpret_cast<void*>(aligned), end + kHeaderSize - aligned);
}

// Puts a free block back in address order, merging it with free neighbours that touch it.
KORA_NO_SANITIZE_ADDRESS void insert_free_block(BlockLink* block) {
    BlockLink* iterator = &xStart;
    while (iterator->pxNextFreeBlock < address_of(block)) iterator = block_at(iterator->pxNextFreeBlock);
    if (iterator != &xStart && address_of(iterator) + iterator->xBlockSize == address_of(block)) {
        iterator->xBlockSize += block->xBlockSize;
        block = iterator;
    }
    BlockLink* next = block_at(iterator->pxNextFreeBlock);
    if (address_of(block) + block->xBlockSize == address_of(next) && next != pxEnd) {
        block->xBlockSize += next->xBlockSize;
        block->pxNextFreeBlock = next->pxNextFreeBlock;
    } else {
        block->pxNextFreeBlock = address_of(next);
    }
    if (iterator != block) iterator->pxNextFreeBlock = address_of(block);
}

KORA_NO_SANITIZE_ADDRESS void* allocate(size_t size) {
    if ((size & xBlockAllocatedBit) != 0 || size == 0 || size > UINT32_MAX - kHeaderSize - kAlignment) return nullptr;
    const size_t wanted = (size + kHeaderSize + kAlignment - 1) & ~(kAlignment - 1);
    if (wanted > xFreeBytesRemaining) return nullptr;
    BlockLink* previous = &xStart;
    BlockLink* block = block_at(xStart.pxNextFreeBlock);
    while (block->xBlockSize < wanted && block->pxNextFreeBlock != 0) {
        previous = block;
        block = block_at(block->pxNextFreeBlock);
    }
    if (block == pxEnd) return nullptr;
    previous->pxNextFreeBlock = block->pxNextFreeBlock;
    if (block->xBlockSize - wanted > kMinimumBlockSize) {
        auto* rest = reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(block) + wanted);
        rest->xBlockSize = uint32_t(block->xBlockSize - wanted);
        block->xBlockSize = uint32_t(wanted);
        insert_free_block(rest);
    }
    xFreeBytesRemaining -= block->xBlockSize;
    if (xFreeBytesRemaining < xMinimumEverFreeBytesRemaining) xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
    block->xBlockSize |= xBlockAllocatedBit;
    block->pxNextFreeBlock = 0;
    return reinterpret_cast<uint8_t*>(block) + kHeaderSize;
}

}  // namespace

size_t memmgr_heap_region_size(void) { return initialised ? region_size : 0; }

size_t memmgr_heap_block_size(size_t size) { return (size + kHeaderSize + kAlignment - 1) & ~(kAlignment - 1); }

extern "C" void* pvPortMalloc(size_t size) {
    if (kora_kernel_is_irq()) kora_crash("memmgt in ISR");
    vTaskSuspendAll();
    if (!initialised) initialise();
    void* result = allocate(size);
    if (result != nullptr) trace_malloc(result, size);
    (void)xTaskResumeAll();
    if (result == nullptr) kora_crash(size == 0 ? "malloc(0)" : "out of memory");
    if ((reinterpret_cast<uintptr_t>(result) & (kAlignment - 1)) != 0) kora_crash("FreeRTOS Assert");
    // The whole block, rounding slack included: the slack can hold the header of a block merged
    // away earlier, and realloc copies a block's usable bytes, so stale slack would become part
    // of the new allocation.
    const size_t usable = memmgr_heap_usable_size(result);
    KORA_ASAN_UNPOISON(result, usable);
    memset(result, 0, usable);
    KORA_ASAN_POISON(static_cast<uint8_t*>(result) + size, usable - size);
    return result;
}

KORA_NO_SANITIZE_ADDRESS size_t memmgr_heap_usable_size(const void* pointer) {
    const auto* block = reinterpret_cast<const BlockLink*>(static_cast<const uint8_t*>(pointer) - kHeaderSize);
    return (block->xBlockSize & ~xBlockAllocatedBit) - kHeaderSize;
}

extern "C" KORA_NO_SANITIZE_ADDRESS void vPortFree(void* pointer) {
    if (kora_kernel_is_irq()) kora_crash("memmgt in ISR");
    if (pointer == nullptr) return;
    auto* block = reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(pointer) - kHeaderSize);
    // Catches double frees and pointers that never came from here.
    if ((block->xBlockSize & xBlockAllocatedBit) == 0 || block->pxNextFreeBlock != 0) kora_crash("FreeRTOS Assert");
    block->xBlockSize &= ~xBlockAllocatedBit;
    vTaskSuspendAll();
    const uintptr_t at = reinterpret_cast<uintptr_t>(pointer);
    kora_assert(at >= region_start && at < region_start + region_size);
    kora_assert(block->xBlockSize >= kHeaderSize);
    kora_assert(block->xBlockSize - kHeaderSize < region_size);
    xFreeBytesRemaining += block->xBlockSize;
    trace_free(pointer);
    KORA_ASAN_UNPOISON(pointer, block->xBlockSize - kHeaderSize);
    memset(pointer, 0, block->xBlockSize - kHeaderSize);
    KORA_ASAN_POISON(pointer, block->xBlockSize - kHeaderSize);
    insert_free_block(block);
    (void)xTaskResumeAll();
}

extern "C" size_t xPortGetTotalHeapSize(void) {
    kora_assert(initialised);
    return region_size;
}
extern "C" size_t xPortGetFreeHeapSize(void) { return xFreeBytesRemaining; }
extern "C" size_t xPortGetMinimumEverFreeHeapSize(void) { return xMinimumEverFreeBytesRemaining; }

void memmgr_heap_enable_thread_trace(TaskHandle_t thread_id) {
    vTaskSuspendAll();
    memmgr_heap_thread_trace_depth++;
    kora_check(find_trace(thread_id) == nullptr);
    auto* dict = static_cast<MemmgrHeapAllocDict*>(pvPortMalloc(sizeof(MemmgrHeapAllocDict)));
    dict->thread = thread_id;
    dict->next = memmgr_heap_thread_dict;
    memmgr_heap_thread_dict = dict;
    memmgr_heap_thread_trace_depth--;
    (void)xTaskResumeAll();
}

void memmgr_heap_disable_thread_trace(TaskHandle_t thread_id) {
    vTaskSuspendAll();
    memmgr_heap_thread_trace_depth++;
    MemmgrHeapAllocDict** link = &memmgr_heap_thread_dict;
    while (*link != nullptr && (*link)->thread != thread_id) link = &(*link)->next;
    kora_check(*link != nullptr);
    MemmgrHeapAllocDict* dict = *link;
    *link = dict->next;
    while (dict->pairs != nullptr) {
        MemmgrHeapAllocDict_pair_s* pair = dict->pairs;
        dict->pairs = pair->next;
        vPortFree(pair);
    }
    vPortFree(dict);
    memmgr_heap_thread_trace_depth--;
    (void)xTaskResumeAll();
}

KORA_NO_SANITIZE_ADDRESS size_t memmgr_heap_get_thread_memory(TaskHandle_t thread_id) {
    vTaskSuspendAll();
    memmgr_heap_thread_trace_depth++;
    size_t total = 0xFFFFFFFFu;
    if (MemmgrHeapAllocDict* dict = find_trace(thread_id)) {
        total = 0;
        for (MemmgrHeapAllocDict_pair_s* pair = dict->pairs; pair != nullptr; pair = pair->next) {
            const auto* block = reinterpret_cast<const BlockLink*>(static_cast<uint8_t*>(pair->key) - kHeaderSize);
            if ((block->xBlockSize & xBlockAllocatedBit) != 0 && block->pxNextFreeBlock == 0) total += pair->value;
        }
    }
    memmgr_heap_thread_trace_depth--;
    (void)xTaskResumeAll();
    return total;
}
