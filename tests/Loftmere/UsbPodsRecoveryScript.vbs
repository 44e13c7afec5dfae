' A customer's script on the simulated USB pods "USB/AB12" and "USB/X1":
' a fault on the pod during a run (its IN endpoints silent, endpoint 0x86
' or 0x02 stalling) fails the run with a reason; once the fault is gone, a
' new run in this same process programs and verifies the chip, over new
' objects and over the objects of the failed run (ClosePort, OpenPort).
' (SimulationScript.vbs is put in front: Expect, Finish, the settings.)
Const USB_PODS = "F105:AB12,F107:X1"

Dim port, programmer, device

' New objects on `name`, left in port, programmer and device.
Sub MakeObjects()
    Set port = CreateObject("Loftmere.ProgrammerPort")
    Set programmer = CreateObject("Loftmere.Programmer")
    Set device = CreateObject("Loftmere.ProgramDevice")
    port.SetDirectory InstallFolder()
End Sub

Sub DropObjects()
    Set device = Nothing
    Set programmer = Nothing
    Set port = Nothing
End Sub

' One run on the objects: open, acquire, calibrate, erase, program, verify.
' The knob, when named, is set before the erase. Answers "" when every step
' passed, else the first step that failed with its code, its reason left in
' `reason`; the steps after it are not run.
Dim reason
Function RunOn(name, knob, value)
    Dim steps, i, failedAt
    steps = Array("OpenPort", "SetPort", "SetAcquireMode", "SetChipType", "AcquireChip", _
                  "SetProgrammer", "SetHexFile", "Calibrate", "Erase", "Program", "Verify")
    failedAt = ""
    On Error Resume Next
    For i = 0 To UBound(steps)
        If steps(i) = "Erase" And knob <> "" Then SetChipKnob knob, value
        Select Case steps(i)
            Case "OpenPort" : port.OpenPort name
            Case "SetPort" : programmer.SetPort (port)
            Case "SetAcquireMode" : programmer.SetAcquireMode "Reset"
            Case "SetChipType" : programmer.SetChipType "FENWICK"
            Case "AcquireChip" : programmer.AcquireChip
            Case "SetProgrammer" : device.SetProgrammer (programmer)
            Case "SetHexFile" : device.SetHexFile hexPath
            Case "Calibrate" : device.Calibrate
            Case "Erase" : device.Erase
            Case "Program" : device.Program
            Case "Verify" : device.Verify
        End Select
        If Err.Number <> 0 Then
            failedAt = steps(i) & " 0x" & Hex(Err.Number)
            Err.Clear
            If i = 0 Then
                port.GetLastError reason
            ElseIf i < 5 Then
                programmer.GetLastError reason
            Else
                device.GetLastError reason
            End If
            Exit For
        End If
    Next
    On Error GoTo 0
    RunOn = failedAt
End Function

Dim hexPath, pods, faults, p, f, what, failedAt
hexPath = files.BuildPath(files.GetSpecialFolder(2), "usbpods-recovery-" & CLng(Timer * 100) & ".hex")
' 2 KB of flash that differs from block to block, no protection.
WriteHexImage hexPath, PatternFlash(11, 5, 3), Array(&HFF, &HFF, &HFF, &HFF, &HFF, &HFF, &HFF, &HFF)

SimulationOn "2K"
SetUsbPods USB_PODS
pods = Array("USB/AB12", "USB/X1")
faults = Array("USB_SILENT", 1, "USB_STALL_ENDPOINT", &H86, "USB_STALL_ENDPOINT", 2)
For Each p In pods
    For f = 0 To UBound(faults) Step 2
        what = p & " with " & faults(f) & " 0x" & Hex(faults(f + 1))
        MakeObjects
        failedAt = RunOn(p, faults(f), faults(f + 1))
        ExpectTrue failedAt <> "", what & " fails: " & failedAt
        ExpectTrue Len(reason) > 0, what & " gives its reason: " & reason
        DeleteValue SIMULATION_KEY, faults(f)

        ' The same objects, the port closed and opened again.
        On Error Resume Next
        port.ClosePort
        On Error GoTo 0
        Expect RunOn(p, "", 0), "", what & " cleared: ClosePort, OpenPort and a new run"
        DropObjects
        ' New objects, as another client in this process would make.
        MakeObjects
        Expect RunOn(p, "", 0), "", what & " cleared: new objects and a new run"
        DropObjects
    Next
Next

SimulationOff
files.DeleteFile hexPath

Finish
