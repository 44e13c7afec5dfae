// The application's thread and window messages, and the results-row record
// that travels with UM_REPORT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <windows.h>

#include <appframe/String.h>

// Window messages to the main frame (status panes) and the form view.
constexpr UINT UM_BUSY = WM_USER + 5;
constexpr UINT UM_IDLE = WM_USER + 6;
constexpr UINT UM_REPORT =
    WM_USER + 7; // wParam 0: one row, 1: result rows cut at ";"; lParam: ReportRecord*
constexpr UINT UM_DISCONNECTED = WM_USER + 8;
constexpr UINT UM_CONNECTED = WM_USER + 9;
constexpr UINT UM_LAYOUT_READY = WM_USER + 10;
// Thread messages to the worker; lParam carries the request's identity.
constexpr UINT UM_PROGRAM = WM_USER + 11;
constexpr UINT UM_CONNECT = WM_USER + 12;
constexpr UINT UM_OPEN_HEX = WM_USER + 13;
constexpr UINT UM_ACQUIRE = WM_USER + 14;
constexpr UINT UM_READ = WM_USER + 18;
constexpr UINT UM_VERIFY = WM_USER + 19;
constexpr UINT UM_CHECKSUM = WM_USER + 20;
constexpr UINT UM_CHECK_SILICON_ID = WM_USER + 21;
// Window messages again.
constexpr UINT UM_PASS = WM_USER + 22;
constexpr UINT UM_FAIL = WM_USER + 23;
constexpr UINT UM_CLEAR_PASS_FAIL = WM_USER + 24;
constexpr UINT UM_POWERED = WM_USER + 25;
constexpr UINT UM_NOT_POWERED = WM_USER + 26;
constexpr UINT UM_POWER_UNKNOWN = WM_USER + 27;
constexpr UINT UM_PROGRESS = WM_USER + 28; // wParam: position
constexpr UINT UM_CAPABILITIES_CHANGED = WM_USER + 29;
// Thread messages.
constexpr UINT UM_UPGRADE_FIRMWARE = WM_USER + 30;
constexpr UINT UM_SET_POWER = WM_USER + 31; // wParam 1 on, 0 off
// Window messages.
constexpr UINT UM_POWER_DETECT_ON = WM_USER + 32;
constexpr UINT UM_POWER_DETECT_OFF = WM_USER + 33;
// Thread messages.
constexpr UINT UM_DISCONNECT = WM_USER + 34;
// Runs a call handed over by the interface thread (CWyvelinDoc::RunOnWorker).
constexpr UINT UM_RUN_ON_WORKER = WM_USER + 35;

// To the form: the port list the worker read once it was free; lParam: PortListRecord*.
constexpr UINT UM_PORT_LIST = WM_USER + 41;
// To the main window: a File Load's file became the active HEX file.
constexpr UINT UM_HEX_FILE_SET = WM_USER + 42;
// To the form, from itself: the line under the results list follows the
// selection, once for a burst of rows.
constexpr UINT UM_SHOW_ROW_DETAIL = WM_USER + 43;

// The Program command, as the toolbar sends it.
constexpr WORD ID_PROGRAM_COMMAND = 32772;

// One results row. The document allocates it; the form view frees it (and a
// post that fails frees it at once, appframe::PostRecord).
struct ReportRecord {
    appframe::String text;
    std::int32_t stamp = 0;  // non-zero: the time of day is appended
    std::int32_t append = 0; // zero: at the top; non-zero: below the rows appended before it
};

// A port list read by the worker for the form (UM_PORT_LIST), which frees it.
struct PortListRecord {
    HRESULT result = S_OK;
    std::vector<std::string> ports;
};
