' Programs the sample image of a QM7A104 through "Wyvelin.Document", as a
' customer's script would, on each port its arguments name ("LPT1" when
' none: the simulated parallel-port pod; "USB/AB12" a simulated USB pod),
' and prints one row per step: what was done and what came of it. Started by
' scripts/run-programmer, which sets up the simulation first.
Option Explicit

Dim shell, d, image, reason, failed, ports, done, i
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

' One table of steps on one port, with its own document (and program).
Sub ProgramOn(port)
    Set d = CreateObject("Wyvelin.Document")
    WScript.Echo ""
    WScript.Echo "On " & port & ":"
    WScript.Echo Left("Actions" & Space(36), 36) & vbTab & "Results"
    Row "AutoSetPortName " & port, d.AutoSetPortName(port)
    Row "AutoSetDeviceFamily QM7A", d.AutoSetDeviceFamily("QM7A")
    Row "AutoSetDevice QM7A104 4K", d.AutoSetDevice("QM7A104 4K")
    Row "SetHexFilePath Samples\QM7A104.hex", d.SetHexFilePath(image)
    Row "AutoProgram", d.AutoProgram()
    Row "AutoVerify", d.AutoVerify()
    ' The chip's sum, whether or not it matches the image: the reason tells
    ' a match ("Checksum 0x1234 matches HEX file") from a mismatch; -1 when
    ' the chip gave none.
    Dim sum : sum = d.AutoGetCheckSum()
    d.GetLastError reason
    If sum < 0 Then
        WScript.Echo Left("AutoGetCheckSum" & Space(36), 36) & vbTab & "none (" & reason & ")"
        failed = True
    ElseIf Right(reason, 16) <> "matches HEX file" Then
        WScript.Echo Left("AutoGetCheckSum" & Space(36), 36) & vbTab & "0x" & Right("000" & Hex(sum), 4) & _
                     " does not match (" & reason & ")"
        failed = True
    Else
        WScript.Echo Left("AutoGetCheckSum" & Space(36), 36) & vbTab & "0x" & Right("000" & Hex(sum), 4) & _
                     " (matches HEX file)"
    End If
    Set d = Nothing
End Sub

If WScript.Arguments.Count = 0 Then
    ports = Array("LPT1")
Else
    ReDim ports(WScript.Arguments.Count - 1)
    For i = 0 To WScript.Arguments.Count - 1
        ports(i) = WScript.Arguments(i)
    Next
End If
done = ""
For i = 0 To UBound(ports)
    ProgramOn ports(i)
    If done <> "" Then done = done & ", "
    done = done & ports(i)
Next

WScript.Echo ""
If failed Then
    WScript.Echo "A chip was not programmed."
    WScript.Quit 1
End If
WScript.Echo "The chip on each of " & done & " is programmed and verified."
WScript.Quit 0
