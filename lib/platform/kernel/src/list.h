// Intrusive doubly linked lists with a sentinel, the kernel's only container.
#pragma once

#include "FreeRTOS.h"
#include "kernel_objects.h"

namespace kernel {

// The sentinel links to itself, so inserting into or removing from an empty list needs no null
// checks. Calling this on a list that still has items drops them without unlinking them.
inline void list_init(List_t* list) {
    list->uxNumberOfItems = 0;
    list->xListEnd.xItemValue = UINT64_MAX;
    list->xListEnd.pxNext = &list->xListEnd;
    list->xListEnd.pxPrevious = &list->xListEnd;
    list->xListEnd.pvOwner = nullptr;
    list->xListEnd.pxContainer = nullptr;
}

// Leaves xItemValue as it is; set it before list_insert_sorted uses it.
inline void list_item_init(ListItem_t* item, void* owner) {
    item->pxNext = nullptr;
    item->pxPrevious = nullptr;
    item->pxContainer = nullptr;
    item->pvOwner = owner;
}

inline bool list_empty(const List_t* list) { return list->uxNumberOfItems == 0; }

inline ListItem_t* list_head(List_t* list) {
    return list->uxNumberOfItems == 0 ? nullptr : list->xListEnd.pxNext;
}

// The item must not be on a list already, because its old links are overwritten without repair.
inline void list_link_before(List_t* list, ListItem_t* position, ListItem_t* item) {
    item->pxNext = position;
    item->pxPrevious = position->pxPrevious;
    position->pxPrevious->pxNext = item;
    position->pxPrevious = item;
    item->pxContainer = list;
    list->uxNumberOfItems++;
}

inline void list_insert_end(List_t* list, ListItem_t* item) {
    list_link_before(list, &list->xListEnd, item);
}

// Ascending by xItemValue; an item goes behind those of equal value, so equal keys stay FIFO.
inline void list_insert_sorted(List_t* list, ListItem_t* item) {
    ListItem_t* position = list->xListEnd.pxNext;
    // The pointer test is what ends the walk for an item valued UINT64_MAX, since the sentinel's
    // key would compare as equal. Inserting 3 into 1, 3, 5 stops at 5.
    while (position != &list->xListEnd && position->xItemValue <= item->xItemValue) {
        position = position->pxNext;
    }
    list_link_before(list, position, item);
}

// A null container means the item is on no list, so removing it twice is harmless.
inline void list_remove(ListItem_t* item) {
    List_t* list = item->pxContainer;
    if (list == nullptr) return;
    item->pxPrevious->pxNext = item->pxNext;
    item->pxNext->pxPrevious = item->pxPrevious;
    item->pxNext = nullptr;
    item->pxPrevious = nullptr;
    item->pxContainer = nullptr;
    list->uxNumberOfItems--;
}

}  // namespace kernel
