// Kernel host: everything a driver includes in its test build, in place of
// the kit's headers. The host header and <windows.h> never meet in one
// translation unit.
#pragma once

#include "kernelhost/Files.h"
#include "kernelhost/Irp.h"
#include "kernelhost/Pnp.h"
#include "kernelhost/Pool.h"
#include "kernelhost/Registry.h"
#include "kernelhost/Sync.h"
#include "kernelhost/Threads.h"
#include "kernelhost/Types.h"
#include "kernelhost/Usb.h"
