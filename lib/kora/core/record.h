// Named records: how services find each other. A record is created once by its service and
// opened by any number of users; opening one not yet created blocks until it is.
#pragma once

void kora_record_init(void);
// A second create of the same name crashes.
void kora_record_create(const char* name, void* data);
// Waits forever for the record to be created; returns its data.
void* kora_record_open(const char* name);
// The record must exist. The data is not freed.
void kora_record_close(const char* name);
