// Resource numbers of Loftmere.dll: the registry script of each class and of
// the proxy/stub.
#pragma once

#define IDR_PROGRAMMER 102
#define IDR_PROGRAMDEVICE 103
#define IDR_PROGRAMMERPORT 104
#define IDR_DEVICEOPS 105
// The proxy/stub of the four interfaces, registered after the type library.
#define IDR_PROXYSTUB 110
