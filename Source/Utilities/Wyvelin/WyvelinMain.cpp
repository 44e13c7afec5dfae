// Entry point of Wyvelin.exe.
#include <windows.h>

#include "WyvelinApp.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    CWyvelinApp app;
    return app.Run();
}
