// The pod link's exception across a method of another object: the method
// answers its code and passes its text on in the error object (comserver's
// guards), and the caller's proxy raises it again here, so that code above the
// proxy sees what the pod link threw.
#pragma once

#include <winsupport/ErrorObject.h>

#include "ZelmException.h"

// Answers `hr`, or raises the CZelmException that the failed call stands for.
inline HRESULT ThrowIfPodLinkException(HRESULT hr)
{
    return winsupport::ThrowIfPassed<CZelmException>(hr);
}
