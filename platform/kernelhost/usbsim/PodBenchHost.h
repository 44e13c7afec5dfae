// The kernel host under a pod bench, for tests that drive the pods' stacks
// through the host's Plug and Play and power managers themselves.
#pragma once

#include "PodBench.h"
#include "kernelhost/Host.h"

namespace usbsim {

kernelhost::Host& HostOf(PodBench& bench);
// The physical device of the pod's stack, or null while it is off the bus.
PDEVICE_OBJECT PhysicalOf(PodBench& bench, const std::string& serial);

} // namespace usbsim
