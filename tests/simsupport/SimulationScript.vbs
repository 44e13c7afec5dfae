' Shared by the test scripts that run on the simulated pod: checks that count
' failures, and the simulation and installation settings that the pod link
' and the programming objects read. The build puts it in front of each such
' script (Wine's script engine runs no ExecuteGlobal); a script ends with
' Finish, so that its last line says whether it passed.
Option Explicit

Const SIMULATION_KEY = "HKCU\Software\Varnhet\Zelm Simulation"
Const BITSTREAM_KEY_PATH = "HKLM\Software\Varnhet\Zelm Programmer\Pod Link"
Const SUPERVISORY_KEY_PATH = "HKLM\Software\Varnhet\Zelm Programmer\Device Operations"
Const APP_PATHS_KEY = "HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\Wyvelin.exe"
Const TEST_BITSTREAM_KEY = "ZELM-SIM-TEST-KEY!"
' The test keys of the simulated chips (Key1, Key2, ProtectKey2).
Const TEST_SUPERVISORY_KEYS = "5AC33C"

Dim failures : failures = 0
Dim shell : Set shell = CreateObject("WScript.Shell")
Dim files : Set files = CreateObject("Scripting.FileSystemObject")

' ---- Checks ------------------------------------------------------------------------

Sub Expect(actual, expected, what)
    If actual <> expected Then
        WScript.Echo "FAILED: " & what & ": expected " & expected & ", got " & actual
        failures = failures + 1
    Else
        WScript.Echo "ok: " & what
    End If
End Sub

Sub ExpectTrue(condition, what)
    If Not condition Then
        WScript.Echo "FAILED: " & what
        failures = failures + 1
    Else
        WScript.Echo "ok: " & what
    End If
End Sub

' Waits about `milliseconds` on Timer (seconds since midnight): Wine's cscript
' lacks the host's own sleep call (error 445, which On Error Resume Next
' skips without a word).
Sub Pause(milliseconds)
    Dim started, elapsed
    started = Timer
    Do
        elapsed = Timer - started
        If elapsed < 0 Then elapsed = elapsed + 86400
        If elapsed * 1000 >= milliseconds Then Exit Do
    Loop
End Sub

' The pod link's port list, comma-separated, or "error 0x..." when it fails.
Function PortListOf(link)
    Dim ports, code
    On Error Resume Next
    link.GetIcePorts ports
    code = Err.Number
    On Error GoTo 0
    If code <> 0 Then
        PortListOf = "error 0x" & Hex(code)
    ElseIf IsArray(ports) Then
        PortListOf = Joined(ports)
    Else
        PortListOf = "no list"
    End If
End Function

' Asks for the port list until it answers `expected`; the simulated pods
' follow the setting on a thread of their own. The limit only rules out a hang.
Function PortListWhenItBecomes(link, expected)
    Dim started, answer, elapsed
    started = Timer
    Do
        answer = PortListOf(link)
        elapsed = Timer - started
        If elapsed < 0 Then elapsed = elapsed + 86400
        If answer = expected Or elapsed > 30 Then Exit Do
        Pause 20
    Loop
    PortListWhenItBecomes = answer
End Function

' One Intel HEX record: byte count, address, type, `bytes`, checksum.
Function Hex2(value)
    Hex2 = Right("0" & Hex(value), 2)
End Function

Function HexRecord(address, kind, bytes)
    Dim line, sum, i, count
    count = UBound(bytes) + 1
    sum = count + (address \ 256) + (address And 255) + kind
    line = ":" & Hex2(count) & Hex2(address \ 256) & Hex2(address And 255) & Hex2(kind)
    For i = 0 To count - 1
        line = line & Hex2(bytes(i))
        sum = sum + bytes(i)
    Next
    HexRecord = line & Hex2((256 - (sum And 255)) And 255)
End Function

' Writes flash bytes (a multiple of 16 of them), protection bytes and the
' flash's 16-bit sum as an Intel HEX file; answers the sum.
Function WriteHexImage(path, flash, protection)
    Dim stream, i, j, chunk(15), sum
    Set stream = files.CreateTextFile(path, True)
    sum = 0
    For i = 0 To UBound(flash) Step 16
        For j = 0 To 15
            chunk(j) = flash(i + j)
            sum = (sum + flash(i + j)) And 65535
        Next
        stream.WriteLine HexRecord(i, 0, chunk)
    Next
    stream.WriteLine HexRecord(0, 4, Array(&H00, &H10))
    stream.WriteLine HexRecord(0, 0, protection)
    stream.WriteLine HexRecord(0, 4, Array(&H00, &H20))
    stream.WriteLine HexRecord(0, 0, Array(sum \ 256, sum And 255))
    stream.WriteLine HexRecord(0, 1, Array())
    stream.Close
    WriteHexImage = sum
End Function

' 2 KB of flash that differs from block to block: the byte at offset a is
' (a * stepFactor + (a \ 64) * blockFactor + start) And 255.
Function PatternFlash(stepFactor, blockFactor, start)
    Dim bytes(2047), a
    For a = 0 To 2047
        bytes(a) = (a * stepFactor + (a \ 64) * blockFactor + start) And 255
    Next
    PatternFlash = bytes
End Function

' The elements of an array, comma-separated (Wine's script engine has no Join).
Function Joined(values)
    Dim i, text
    text = ""
    For i = LBound(values) To UBound(values)
        If i > LBound(values) Then text = text & ","
        text = text & values(i)
    Next
    Joined = text
End Function

Sub Finish()
    If failures > 0 Then
        WScript.Echo failures & " check(s) failed"
        WScript.Quit 1
    End If
    WScript.Echo "SCRIPT PASSED"
    WScript.Quit 0
End Sub

' ---- Settings ----------------------------------------------------------------------

Sub RunQuietly(command)
    shell.Run command, 0, True
End Sub

Sub DeleteValue(key, name)
    RunQuietly "reg delete """ & key & """ /v " & name & " /f"
End Sub

' A simulated pod on LPT1 with a fresh chip of the preset, and the settings
' of the installation that the pod link and the programming objects read.
Sub SimulationOn(preset)
    SimulationOff
    shell.RegWrite SIMULATION_KEY & "\PARALLEL_PORT_PODS", "LPT1", "REG_SZ"
    shell.RegWrite SIMULATION_KEY & "\TARGET_CHIP", preset, "REG_SZ"
    Randomize
    shell.RegWrite SIMULATION_KEY & "\CHIP_RESET_SERIAL", CLng(Rnd * 1000000) * 2 + 1, "REG_DWORD"
    shell.RegWrite BITSTREAM_KEY_PATH & "\FPGA_BITSTREAM_KEY", TEST_BITSTREAM_KEY, "REG_SZ"
    RunQuietly "reg add """ & SUPERVISORY_KEY_PATH & """ /v SUPERVISORY_KEYS /t REG_BINARY /d " & _
               TEST_SUPERVISORY_KEYS & " /f"
End Sub

' The simulated USB pods present, as "KIND:SERIAL" pairs ("F105:AB12,F107:X1"),
' beside what SimulationOn set; "" unplugs them all.
Sub SetUsbPods(pods)
    shell.RegWrite SIMULATION_KEY & "\USB_PODS", pods, "REG_SZ"
End Sub

Sub SetChipKnob(name, value)
    shell.RegWrite SIMULATION_KEY & "\" & name, value, "REG_DWORD"
End Sub

Sub SimulationOff()
    RunQuietly "reg delete """ & SIMULATION_KEY & """ /f"
    DeleteValue BITSTREAM_KEY_PATH, "FPGA_BITSTREAM_KEY"
    DeleteValue SUPERVISORY_KEY_PATH, "SUPERVISORY_KEYS"
End Sub

' The install folder that the setup step wrote (it holds the bitstreams).
Function InstallFolder()
    InstallFolder = shell.RegRead(APP_PATHS_KEY & "\Path")
End Function
