' Programs the sample image of a QM7A104 on the simulated parallel-port pod
' "LPT1" through "Wyvelin.Document", as a customer's script would, and prints
' one row per step: what was done and what came of it. Started by
' scripts/run-programmer, which sets up the simulation first.
Option Explicit

Dim shell, d, image, reason, failed
Set shell = CreateObject("WScript.Shell")
image = shell.RegRead("HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\Wyvelin.exe\Path") & _
        "\Samples\QM7A104.hex"
failed = False

Sub Row(action, result)
    Dim text
    If result = 0 Then
        text = "0 (passed)"
    Else
        d.GetLastError reason
        text = "0x" & Hex(result) & " (" & reason & ")"
        failed = True
    End If
    WScript.Echo Left(action & Space(36), 36) & vbTab & text
End Sub

Set d = CreateObject("Wyvelin.Document")
WScript.Echo Left("Actions" & Space(36), 36) & vbTab & "Results"
Row "AutoSetPortName LPT1", d.AutoSetPortName("LPT1")
Row "AutoSetDeviceFamily QM7A", d.AutoSetDeviceFamily("QM7A")
Row "AutoSetDevice QM7A104 4K", d.AutoSetDevice("QM7A104 4K")
Row "SetHexFilePath Samples\QM7A104.hex", d.SetHexFilePath(image)
Row "AutoProgram", d.AutoProgram()
Row "AutoVerify", d.AutoVerify()
WScript.Echo Left("AutoGetCheckSum" & Space(36), 36) & vbTab & "0x" & Right("000" & Hex(d.AutoGetCheckSum()), 4)
Set d = Nothing

If failed Then
    WScript.Echo "The chip was not programmed."
    WScript.Quit 1
End If
WScript.Echo "The chip on LPT1 is programmed and verified."
WScript.Quit 0
