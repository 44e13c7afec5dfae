// Resource and command ids of the programmer application (Wyvelin.rc and the
// code that uses them).
#pragma once

// Frame: menu, accelerators, toolbar bitmap, icon and document template string.
#define IDR_MAINFRAME 128
#define IDR_DISPLAY_POPUP 132
#define IDD_ABOUTBOX 100
#define IDD_WYVELIN_FORM 101
#define IDP_OLE_INIT_FAILED 100
#define IDS_APP_TITLE 57344

// Application commands.
#define ID_FILE_LOAD 32771
#define ID_PROGRAM 32772
#define ID_VERIFY 32773
#define ID_READ 32774
#define ID_CHECKSUM 32775
#define ID_READ_BLOCK 32776
#define ID_ABORT 32778
#define ID_CLEAR 32779
#define ID_COPY 32780
#define ID_SAVE 32781
#define ID_SAVE_AS 32782
#define ID_UPGRADE_FIRMWARE 32801

// The framework's standard commands.
#define ID_FILE_NEW 57600
#define ID_FILE_OPEN 57601
#define ID_FILE_SAVE 57603
#define ID_FILE_PRINT_SETUP 57606
#define ID_FILE_PRINT 57607
#define ID_FILE_MRU_FILE1 57616 // to ID_FILE_MRU_FILE1 + 3: the recent files
#define ID_EDIT_COPY 57634
#define ID_EDIT_CUT 57635
#define ID_EDIT_PASTE 57637
#define ID_EDIT_UNDO 57643
#define ID_APP_ABOUT 57664
#define ID_APP_EXIT 57665
#define ID_HELP_FINDER 57667
#define ID_CONTEXT_HELP 57669
#define ID_HELP 57670
#define ID_NEXT_PANE 57680
#define ID_PREV_PANE 57681
#define ID_VIEW_TOOLBAR 59392
#define ID_VIEW_STATUS_BAR 59393

// Status bar indicators (their strings size the panes).
#define ID_INDICATOR_BUSY 2001
#define ID_INDICATOR_CONNECTION 2002
#define ID_INDICATOR_VERDICT 2003
#define ID_INDICATOR_POWER 2004

// Controls of the form.
#define IDC_VERSION_PROGRAMMER 1000
#define IDC_DEVICE_FAMILY_LABEL 1002
#define IDC_PORT 1006
#define IDC_RESET 1007
#define IDC_POWER_CYCLE 1008
#define IDC_POWER_DETECT 1009
#define IDC_POWER_DEVICE 1010
#define IDC_FAMILY 1013
#define IDC_DEVICE 1014
#define IDC_RESULTS 1015
#define IDC_MODE_GROUP 1016
#define IDC_CONNECT 1020
#define IDC_RESULT_DETAIL 1021
