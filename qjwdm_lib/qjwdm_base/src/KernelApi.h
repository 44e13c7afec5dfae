// The kernel and USB driver interface the driver is written against: the
// kernel host's header in test builds, the kit's headers in the real build.
#pragma once

#if defined(ZELM_KERNEL_HOST)
#include "kernelhost/Kernel.h"
#else
// The kit's header defines these two bit-test intrinsics again.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
#include <usb.h>
#include <usbioctl.h>
// The kit's USBD library header declares C functions without C linkage.
extern "C" {
#include <usbdlib.h>
}
#endif
