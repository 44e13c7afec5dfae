// Kernel host: pool memory. Every block is guarded and counted per tag; the
// host reports double frees, writes outside a block, reads past its end and
// blocks still live when a driver unloads.
#pragma once

#include "kernelhost/Types.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag,
                            std::source_location place = std::source_location::current());
void ExFreePool(PVOID block, std::source_location place = std::source_location::current());
void ExFreePoolWithTag(PVOID block, ULONG tag,
                       std::source_location place = std::source_location::current());
