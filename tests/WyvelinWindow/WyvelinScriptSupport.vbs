' Shared by the scripts that drive "Wyvelin.Document": checks that count
' failures, the programmer processes as WMI lists them, the simulated pod's
' settings, and the HEX image's own checksum. The build puts it in front of
' each script (Wine's script engine runs no ExecuteGlobal); a script ends with
' Finish, so that its last line says whether it passed.
Option Explicit

Const SIMULATION_KEY = "HKCU\Software\Varnhet\Zelm Simulation"
Const BITSTREAM_KEY_PATH = "HKLM\Software\Varnhet\Zelm Programmer\Pod Link"
Const SUPERVISORY_KEY_PATH = "HKLM\Software\Varnhet\Zelm Programmer\Device Operations"
Const APP_PATHS_KEY = "HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\Wyvelin.exe"
Const TEST_BITSTREAM_KEY = "ZELM-SIM-TEST-KEY!"
' The test keys of the simulated chips (Key1, Key2, ProtectKey2).
Const TEST_SUPERVISORY_KEYS = "5AC33C"
Const RESULT_E_FAIL = &H80004005

Dim failures : failures = 0
Dim shell : Set shell = CreateObject("WScript.Shell")
Dim files : Set files = CreateObject("Scripting.FileSystemObject")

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

Sub Finish()
    If failures > 0 Then
        WScript.Echo failures & " check(s) failed"
        WScript.Quit 1
    End If
    WScript.Echo "SCRIPT PASSED"
    WScript.Quit 0
End Sub

' ---- Processes ---------------------------------------------------------------------

' The ids of the running Wyvelin.exe processes, as a dictionary keyed by the
' id as text (Wine's dictionary confuses numeric keys).
Function WyvelinProcesses()
    Dim found, process
    Set found = CreateObject("Scripting.Dictionary")
    For Each process In GetObject("winmgmts:\\.\root\cimv2").ExecQuery( _
            "SELECT ProcessId FROM Win32_Process WHERE Name = 'Wyvelin.exe'")
        found(CStr(process.ProcessId)) = True
    Next
    Set WyvelinProcesses = found
End Function

' The ids in `after` that are not in `before`, as an array (Wine's script
' engine fails on ReDim in a function, so the dictionary builds it).
Function NewProcesses(before, after)
    Dim found, id
    Set found = CreateObject("Scripting.Dictionary")
    For Each id In after.Keys
        If Not before.Exists(id) Then found(id) = True
    Next
    NewProcesses = found.Keys
End Function

' Whether the process ended within `seconds`.
Function ProcessEnds(id, seconds)
    Dim started : started = Timer
    Do While Timer - started < seconds
        If Not WyvelinProcesses().Exists(CStr(id)) Then
            ProcessEnds = True
            Exit Function
        End If
        WScript.Sleep 100
    Loop
    ProcessEnds = False
End Function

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

Sub SetChipKnob(name, value)
    shell.RegWrite SIMULATION_KEY & "\" & name, value, "REG_DWORD"
End Sub

Sub SimulationOff()
    RunQuietly "reg delete """ & SIMULATION_KEY & """ /f"
    DeleteValue BITSTREAM_KEY_PATH, "FPGA_BITSTREAM_KEY"
    DeleteValue SUPERVISORY_KEY_PATH, "SUPERVISORY_KEYS"
End Sub

Function InstallFolder()
    InstallFolder = shell.RegRead(APP_PATHS_KEY & "\Path")
End Function

' ---- HEX images --------------------------------------------------------------------

' The bytes of an Intel HEX file by address, as a dictionary keyed by the
' address as text (Wine's dictionary confuses numeric keys): see HexByte.
Function HexBytes(path)
    Dim bytes, stream, line, count, address, kind, upper, i
    Set bytes = CreateObject("Scripting.Dictionary")
    Set stream = CreateObject("Scripting.FileSystemObject").OpenTextFile(path)
    upper = 0
    Do While Not stream.AtEndOfStream
        line = Trim(stream.ReadLine)
        If Left(line, 1) = ":" Then
            count = CLng("&H" & Mid(line, 2, 2))
            address = CLng("&H" & Mid(line, 4, 4))
            kind = CLng("&H" & Mid(line, 8, 2))
            If kind = 4 Then
                upper = CLng("&H" & Mid(line, 10, 4)) * 65536
            ElseIf kind = 0 Then
                For i = 0 To count - 1
                    bytes(CStr(upper + address + i)) = CLng("&H" & Mid(line, 10 + 2 * i, 2))
                Next
            End If
        End If
    Loop
    stream.Close
    Set HexBytes = bytes
End Function

Function HexByte(bytes, address)
    HexByte = bytes(CStr(address))
End Function

' The image's checksum segment: two bytes, big-endian, at 0x200000.
Function HexChecksum(path)
    Dim bytes : Set bytes = HexBytes(path)
    HexChecksum = HexByte(bytes, &H200000) * 256 + HexByte(bytes, &H200001)
End Function
