// Resource numbers of Loftmere.dll: the registry script of each class.
#pragma once

#define IDR_PROGRAMMER 102
#define IDR_PROGRAMDEVICE 103
#define IDR_PROGRAMMERPORT 104
#define IDR_DEVICEOPS 105
