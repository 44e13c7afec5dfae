// Resource ids of Tarnwick.dll (the type library is TYPELIB resource 1).
#pragma once

#define IDR_ICEHIGHWAY 102
