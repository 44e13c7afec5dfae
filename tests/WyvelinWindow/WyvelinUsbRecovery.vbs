' A customer's script programs through "Wyvelin.Document" on the simulated
' USB pods "USB/AB12" and "USB/X1": a fault on the pod during AutoProgram
' (its IN endpoints silent, endpoint 0x86 or 0x02 stalling) fails it with a
' reason; once the fault is gone the same program connects again, and
' AutoProgram and AutoVerify pass.
' The build puts WyvelinScriptSupport.vbs in front of this script.

Dim image, d, reason, pods, faults, p, f, what
image = InstallFolder() & "\Samples\QM7A104.hex"

SimulationOn "F0-4K"
SetUsbPods "F105:AB12,F107:X1"
Set d = NewDocument()
Expect d.AutoSetDeviceFamily("QM7A"), 0, "AutoSetDeviceFamily"
Expect d.AutoSetDevice("QM7A104 4K"), 0, "AutoSetDevice"
Expect d.SetHexFilePath(image), 0, "SetHexFilePath"

pods = Array("USB/AB12", "USB/X1")
faults = Array("USB_SILENT", 1, "USB_STALL_ENDPOINT", &H86, "USB_STALL_ENDPOINT", 2)
For Each p In pods
    Expect d.AutoSetPortName(p), 0, "AutoSetPortName " & p
    Expect d.AutoProgram, 0, "AutoProgram on " & p
    For f = 0 To UBound(faults) Step 2
        what = p & " with " & faults(f) & " 0x" & Hex(faults(f + 1))
        SetChipKnob faults(f), faults(f + 1)
        ExpectTrue d.AutoProgram < 0, "AutoProgram on " & what & " fails"
        d.GetLastError reason
        ExpectTrue Len(reason) > 0, "its reason: " & reason
        DeleteValue SIMULATION_KEY, faults(f)
        Expect d.AutoSetPortName(p), 0, what & " cleared: AutoSetPortName"
        Expect d.AutoProgram, 0, what & " cleared: AutoProgram"
        Expect d.AutoVerify, 0, what & " cleared: AutoVerify"
    Next
Next

Set d = Nothing
SimulationOff
Finish
