' A customer's script programs a chip through "Wyvelin.Document" on the
' simulated parallel-port pod "LPT1": choices, Program, Verify, Checksum and
' Read pass; each refused or failing call answers negative with its reason
' and the program runs on; the objects it hands out keep the server working.
' The build puts WyvelinScriptSupport.vbs in front of this script.

Dim image, scratch, dump, d, reason, port, device, programmer, i, r
image = InstallFolder() & "\Samples\QM7A104.hex"
scratch = files.BuildPath(files.GetSpecialFolder(2), "wyvelin-script-" & CLng(Timer * 100))
files.CreateFolder scratch
dump = files.BuildPath(scratch, "dump.txt")

SimulationOn "F0-4K"
Set d = NewDocument()

' ---- Before a connection ----
Expect d.GetProgramPort(port), RESULT_E_FAIL, "GetProgramPort before a connection"
ExpectTrue d.AutoProgram < 0, "AutoProgram while not connected"
d.GetLastError reason
Expect reason, "Not Connected", "its reason"

' ---- Choices ----
Expect d.AutoSetPortName("LPT1"), 0, "AutoSetPortName LPT1"
Expect d.AutoSetDeviceFamily("QM7A Gilder family"), RESULT_E_FAIL, "AutoSetDeviceFamily with a display text"
Expect d.AutoSetDeviceFamily("QM7A"), 0, "AutoSetDeviceFamily with a key"
Expect d.AutoSetDevice("no such device"), RESULT_E_FAIL, "AutoSetDevice with no matching name"
Expect d.AutoSetDevice("QM7A104 4K"), 0, "AutoSetDevice"
ExpectTrue d.SetHexFilePath(files.BuildPath(scratch, "missing.hex")) < 0, "SetHexFilePath with a missing file"
d.GetLastError reason
ExpectTrue InStr(reason, "does not exist") > 0, "its reason: " & reason
Expect d.SetHexFilePath(image), 0, "SetHexFilePath"

' ---- Operations ----
Expect d.AutoProgram, 0, "AutoProgram"
Expect d.AutoVerify, 0, "AutoVerify"
Expect d.IsBusy, 1, "idle right after AutoVerify"
Dim sum : sum = d.AutoGetCheckSum
Expect VarType(sum), vbLong, "AutoGetCheckSum answers a Long"
ExpectTrue sum = HexChecksum(image), "AutoGetCheckSum compares equal with the image's sum"

Expect d.AutoRead(dump), 0, "AutoRead"
If files.FileExists(dump) Then
    Dim lines, bytes, expected
    lines = Split(Replace(files.OpenTextFile(dump).ReadAll(), vbCrLf, vbLf), vbLf)
    Set bytes = HexBytes(image)
    expected = "0000:"
    For i = 0 To 15
        expected = expected & " " & LCase(Right("0" & Hex(HexByte(bytes, i)), 2))
    Next
    Expect lines(0), expected, "the dump's first line holds the programmed bytes"
    Expect lines(256), "", "an empty line after the 256 flash lines"
    Expect lines(257), "--- Flash Security Data ---", "then the security title"
    ' Four protection bytes, each as four 2-bit codes from the lowest bits up.
    Dim protection, code
    protection = "0000:"
    For i = 0 To 3
        For code = 0 To 3
            protection = protection & " " & Mid("UFRW", ((HexByte(bytes, &H100000 + i) \ (4 ^ code)) And 3) + 1, 1)
        Next
    Next
    Expect lines(259), protection, "the first protection line holds the image's protection"
Else
    ExpectTrue False, "AutoRead wrote " & dump
End If
ExpectTrue d.AutoRead(files.BuildPath(scratch, "no such folder\dump.txt")) < 0, "AutoRead to a path that cannot be opened"
d.GetLastError reason
ExpectTrue Len(reason) > 0, "its reason: " & reason

' ---- References: the objects handed out are the client's own ----
For i = 1 To 100
    r = d.GetProgramPort(port) Or d.GetProgramDevice(device) Or d.GetProgrammer(programmer)
    If r <> 0 Then Exit For
Next
Expect r, 0, "a hundred GetProgramPort, GetProgramDevice and GetProgrammer"
device.SetLastError "through the handed-out device"
Dim handedText
device.GetLastError handedText
Expect handedText, "through the handed-out device", "a method of the ProgramDevice handed out"
Set port = Nothing
Set device = Nothing
Set programmer = Nothing
Expect d.AutoProgram, 0, "AutoProgram after the objects were handed out and let go"

' ---- Failures on the pod ----
SetChipKnob "CHIP_ERROR_BYTE", 5
ExpectTrue d.AutoProgram < 0, "a failing Program after a passing one"
d.GetLastError reason
ExpectTrue Len(reason) > 0, "its reason: " & reason
DeleteValue SIMULATION_KEY, "CHIP_ERROR_BYTE"

SetChipKnob "CHIP_ABSENT", 1
r = d.AutoAcquire(1)
Expect Hex(r), "C0008014", "AutoAcquire with a silent chip"
d.GetLastError reason
ExpectTrue Len(reason) > 0, "its reason: " & reason
ExpectTrue d.AutoRun < 0, "AutoRun with a silent chip"
Expect d.IsBusy, 1, "the program runs on"

Set d = Nothing
SimulationOff
files.DeleteFolder scratch, True
Finish
