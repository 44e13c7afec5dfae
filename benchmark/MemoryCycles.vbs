' Programs the chip on one port over and over through the programming objects,
' as a customer's script does all day, and has ProcessMemory.exe note this
' process's memory at the cycles asked for. Started by scripts/measure-memory,
' which sets up the installation and the simulation first. It judges nothing.
'
' Usage: cscript MemoryCycles.vbs MODE PORT CYCLES CHECKPOINTS HEX INSTALL HELPER RESULT
'   MODE: "program" (each cycle Erase + Program + Verify on one open port) or
'   "open-close" (each cycle OpenPort + ClosePort); CHECKPOINTS: the cycles
'   after which to measure, "5,150"; the measure before the first cycle is
'   "start".
Option Explicit

Dim args, mode, portName, cycles, checkpoints, hexPath, installDir, helper, result
Dim shell, port, programmer, device, id, i, progressEvery
Set args = WScript.Arguments
If args.Count <> 8 Then
    WScript.Echo "usage: MemoryCycles.vbs MODE PORT CYCLES CHECKPOINTS HEX INSTALL HELPER RESULT"
    WScript.Quit 2
End If
mode = args(0)
portName = args(1)
cycles = CLng(args(2))
checkpoints = "," & args(3) & ","
progressEvery = cycles \ 10
If progressEvery < 1 Then progressEvery = 1
hexPath = args(4)
installDir = args(5)
helper = args(6)
result = args(7)
Set shell = CreateObject("WScript.Shell")

Sub Measure(label)
    shell.Run """" & helper & """ """ & result & """ """ & portName & " " & label & """", 0, True
End Sub

Sub Check(what)
    If Err.Number <> 0 Then
        WScript.Echo portName & ": " & what & " failed: 0x" & Hex(Err.Number) & " " & Err.Description
        WScript.Quit 1
    End If
End Sub

Sub CheckObject(object, what)
    Dim text, where
    If Err.Number <> 0 Then
        object.GetLastError text
        where = ""
        If Not IsEmpty(i) Then where = " in cycle " & i
        WScript.Echo portName & ": " & what & " failed" & where & ": 0x" & Hex(Err.Number) & _
                     " (" & text & ")"
        WScript.Quit 1
    End If
End Sub

' Says how far the cycles are, about every tenth of them and after the last.
Sub Progress()
    Dim noun
    If i Mod progressEvery = 0 Or i = cycles Then
        noun = " cycles"
        If cycles = 1 Then noun = " cycle"
        WScript.Echo portName & ": " & i & " of " & cycles & noun
    End If
End Sub

Set port = CreateObject("Loftmere.ProgrammerPort")
Set programmer = CreateObject("Loftmere.Programmer")
Set device = CreateObject("Loftmere.ProgramDevice")
On Error Resume Next
port.SetDirectory installDir : CheckObject port, "SetDirectory"
Measure "start"
If mode = "program" Then
    port.OpenPort portName : CheckObject port, "OpenPort"
    programmer.SetPort (port) : CheckObject programmer, "SetPort"
    programmer.SetAcquireMode "Reset" : CheckObject programmer, "SetAcquireMode"
    programmer.SetChipType "GILDER" : CheckObject programmer, "SetChipType"
    programmer.AcquireChip : CheckObject programmer, "AcquireChip"
    device.SetProgrammer (programmer) : CheckObject device, "SetProgrammer"
    device.SetHexFile hexPath : CheckObject device, "SetHexFile"
    device.Calibrate : CheckObject device, "Calibrate"
    device.ReadSiliconId id : CheckObject device, "ReadSiliconId"
    For i = 1 To cycles
        device.Erase : CheckObject device, "Erase"
        device.Program : CheckObject device, "Program"
        device.Verify : CheckObject device, "Verify"
        If InStr(checkpoints, "," & i & ",") > 0 Then Measure "after " & i & " Program + Verify"
        Progress
    Next
    i = Empty ' past the cycles
    port.ClosePort : CheckObject port, "ClosePort"
Else
    For i = 1 To cycles
        port.OpenPort portName : CheckObject port, "OpenPort"
        port.ClosePort : CheckObject port, "ClosePort"
        If InStr(checkpoints, "," & i & ",") > 0 Then Measure "after " & i & " OpenPort + ClosePort"
        Progress
    Next
End If
On Error GoTo 0
Set device = Nothing
Set programmer = Nothing
Set port = Nothing
WScript.Echo "MEASURED"
