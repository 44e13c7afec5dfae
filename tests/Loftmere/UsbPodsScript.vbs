' A customer's script drives the programming objects by ProgID on the
' simulated USB pods, the older pod "USB/AB12" and the Vorn pod "USB/X1",
' and on "LPT1", each with a fresh 2K chip: the port list, then open, wire
' the Programmer and ProgramDevice, acquire, calibrate, read the silicon id,
' erase, program, verify, protect, verify, checksum and read back. Every
' USB run must give what the run on "LPT1" gave. The simulation and
' installation settings are removed at the end.
' (SimulationScript.vbs is put in front: Expect, Finish, the settings.)
Const BLOCKS = 32 ' the 2K chip
Const USB_PODS = "F105:AB12,F107:X1"

' ---- One run ---------------------------------------------------------------------

' A short record of an array's contents: its bounds and a position-weighted sum.
Function Digest(values)
    Dim i, total
    If Not IsArray(values) Then
        Digest = "not an array"
        Exit Function
    End If
    total = 0
    For i = LBound(values) To UBound(values)
        total = (total + (i + 1) * (CLng(values(i)) And 65535)) Mod 1000000007
    Next
    Digest = LBound(values) & ".." & UBound(values) & ":" & total
End Function

Sub Step(what)
    Expect Err.Number, 0, portName & ": " & what
    Err.Clear
End Sub

' Programs a fresh chip through `portName` and answers what a user sees, one
' line per result.
Dim portName
Function RunOn(name)
    Dim port, programmer, device, text, id, cs, cells, protectionRead, result
    portName = name
    ' A fresh chip: the pods take it before the port is listed and opened.
    SetChipKnob "CHIP_RESET_SERIAL", CLng(Rnd * 1000000) * 2 + 1

    Set port = CreateObject("Loftmere.ProgrammerPort")
    Set programmer = CreateObject("Loftmere.Programmer")
    Set device = CreateObject("Loftmere.ProgramDevice")
    On Error Resume Next
    port.SetDirectory InstallFolder()
    port.OpenPort name : Step "OpenPort"
    programmer.SetPort (port) : Step "SetPort"
    programmer.SetAcquireMode "Reset" : Step "SetAcquireMode"
    programmer.SetChipType "FENWICK" : Step "SetChipType"
    programmer.AcquireChip : Step "AcquireChip"
    device.SetProgrammer (programmer) : Step "SetProgrammer"
    device.SetHexFile hexPath : Step "SetHexFile"
    device.Calibrate : Step "Calibrate"
    device.ReadSiliconId id : Step "ReadSiliconId"
    result = "id " & id
    device.Erase : Step "Erase"
    device.Program : Step "Program"
    device.Verify : Step "Verify"
    device.GetLastError text
    result = result & vbLf & text
    device.Protect : Step "Protect"
    device.Verify : Step "Verify after Protect"
    device.GetLastError text
    result = result & vbLf & text
    device.Checksum BLOCKS, cs : Step "Checksum"
    result = result & vbLf & "checksum " & cs
    device.ReadProgram 0, BLOCKS, cells, protectionRead : Step "ReadProgram"
    result = result & vbLf & "cells " & Digest(cells) & vbLf & "protection " & Digest(protectionRead)
    On Error GoTo 0
    Set device = Nothing
    Set programmer = Nothing
    Set port = Nothing
    RunOn = result
End Function

' ---- The port list ---------------------------------------------------------------

Dim hexPath, sum, link
hexPath = files.BuildPath(files.GetSpecialFolder(2), "usbpods-script-" & CLng(Timer * 100) & ".hex")
' Block 0 read- and write-protected, the rest unprotected.
sum = WriteHexImage(hexPath, PatternFlash(7, 13, 1), _
                    Array(&HFD, &HFF, &HFF, &HFF, &HFF, &HFF, &HFF, &HFF))
Randomize

SimulationOn "2K"
SetUsbPods USB_PODS
Set link = CreateObject("Tarnwick.IceHighWay")
Expect PortListOf(link), "LPT1,LPT2,LPT3,USB/AB12,USB/X1", "GetIcePorts with both USB pods"
SetUsbPods "F107:X1"
Expect PortListWhenItBecomes(link, "LPT1,LPT2,LPT3,USB/X1"), "LPT1,LPT2,LPT3,USB/X1", _
    "GetIcePorts once AB12 is unplugged"
SetUsbPods USB_PODS
Expect PortListWhenItBecomes(link, "LPT1,LPT2,LPT3,USB/AB12,USB/X1"), _
    "LPT1,LPT2,LPT3,USB/AB12,USB/X1", "GetIcePorts once AB12 is back"
Set link = Nothing

Dim onLpt, lines, checksumText
onLpt = RunOn("LPT1")
lines = Split(onLpt, vbLf)
checksumText = "; Device checksum 0x" & Right("000" & Hex(sum), 4) & " matches HEX file"
Expect lines(0), "id 54 10 01 12", "the silicon id on LPT1"
Expect lines(1), "Verified 32 UN-PROTECTED blocks of 32 blocks" & checksumText, "Verify on LPT1"
Expect lines(2), "Verified 31 UN-PROTECTED blocks of 32 blocks" & checksumText, _
    "Verify after Protect on LPT1"
Expect lines(3), "checksum " & sum, "Checksum on LPT1"
Expect RunOn("USB/AB12"), onLpt, "the run on the older USB pod against LPT1"
Expect RunOn("USB/X1"), onLpt, "the run on the Vorn pod against LPT1"

SimulationOff
files.DeleteFile hexPath

Finish
