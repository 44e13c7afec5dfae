' A transfer failure reaches a script as an error it can handle: a pod that
' falls silent under an open parallel-port link makes Write raise
' ICE_E_WRITEFAILED, and the script runs on. Uses the simulated pod on LPT1
' with the simulation's bitstream key; both settings are removed at the end.
Option Explicit

Const ICE_E_WRITEFAILED = &HC0045A03
Const SIMULATION_KEY = "HKCU\Software\Varnhet\Zelm Simulation"
Const BITSTREAM_KEY_PATH = "HKLM\Software\Varnhet\Zelm Programmer\Pod Link"
Const TEST_BITSTREAM_KEY = "ZELM-SIM-TEST-KEY!"

Dim failures : failures = 0
Dim code

Sub Expect(actual, expected, what)
    If actual <> expected Then
        WScript.Echo "FAILED: " & what & ": expected " & Hex(expected) & ", got " & Hex(actual)
        failures = failures + 1
    End If
End Sub

Dim shell, files, installFolder
Set shell = CreateObject("WScript.Shell")
Set files = CreateObject("Scripting.FileSystemObject")
' The shipped test bitstreams serve as the install folder.
installFolder = files.GetAbsolutePathName(files.BuildPath( _
    files.GetParentFolderName(WScript.ScriptFullName), "..\..\sim\bitstreams"))

' Deletes one registry value with reg.exe (this script host has no RegDelete).
Sub DeleteValue(key, name)
    shell.Run "reg delete """ & key & """ /v " & name & " /f", 0, True
End Sub

Sub RemoveSettings()
    DeleteValue SIMULATION_KEY, "POD_SILENT_AFTER_BYTES"
    DeleteValue SIMULATION_KEY, "PARALLEL_PORT_PODS"
    DeleteValue BITSTREAM_KEY_PATH, "FPGA_BITSTREAM_KEY"
End Sub

RemoveSettings ' what an interrupted run may have left
shell.RegWrite SIMULATION_KEY & "\PARALLEL_PORT_PODS", "LPT1", "REG_SZ"
shell.RegWrite BITSTREAM_KEY_PATH & "\FPGA_BITSTREAM_KEY", TEST_BITSTREAM_KEY, "REG_SZ"

Dim link
Set link = CreateObject("Tarnwick.IceHighWay")
On Error Resume Next
link.SetIceInterface "LPT1", installFolder
code = Err.Number
On Error GoTo 0
Expect code, 0, "SetIceInterface LPT1 on the simulated pod"

If code = 0 Then
    shell.RegWrite SIMULATION_KEY & "\POD_SILENT_AFTER_BYTES", 0, "REG_DWORD"
    ' The open device takes the changed knob within a few milliseconds.
    Dim started : started = Timer
    Do
        On Error Resume Next
        link.Write 0, &H122, 1
        code = Err.Number
        On Error GoTo 0
    Loop While code = 0 And Timer - started < 5
    Expect code, ICE_E_WRITEFAILED, "Write to a silent pod"

    ' The script and the object run on.
    link.SetIceInterface "NIL", ""
    link.Write 0, &H122, 1
End If

Set link = Nothing
RemoveSettings

If failures > 0 Then
    WScript.Echo failures & " check(s) failed"
    WScript.Quit 1
End If
WScript.Echo "SCRIPT PASSED"
WScript.Quit 0
