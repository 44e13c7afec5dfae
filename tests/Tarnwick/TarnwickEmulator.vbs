' The emulator link as a customer's script drives it: "Tarnwick.IceHighWay"
' opens "emu_fenwick" with the install folder's engine program, writes and
' reads a pod register and a range, closes, and sees each fault of the engine
' as an error code. The work folder's option file gives the engine its log
' and its knobs; one knob comes from the simulation setting instead.
' (SimulationScript.vbs is put in front: Expect, Finish, the settings.)

Const ICE_E_READFAILED = &HC0045A02
Const ICE_E_NOTOPEN = &HC0045A01
Const BYTE_ARRAY = 8209 ' vbArray + vbByte

Dim work : work = files.BuildPath(files.GetSpecialFolder(2), files.GetTempName())
files.CreateFolder work
Dim port : port = "emu_fenwick|" & InstallFolder() & "\tools\emu|" & work
Dim code, value, bytes

Sub Options(knob)
    files.CreateTextFile(work & "\emu_opts.txt", True).Write "-log engine.log" & vbCrLf & knob
End Sub

Function LogText()
    LogText = files.OpenTextFile(work & "\engine.log").ReadAll
End Function

' The running engine programs.
Function Engines()
    Engines = GetObject("winmgmts:").ExecQuery( _
        "SELECT * FROM Win32_Process WHERE Name = 'tolk_run.exe'").Count
End Function

SimulationOff ' no knob of another run reaches the engine
Dim before : before = Engines()
Dim link : Set link = CreateObject("Tarnwick.IceHighWay")

' --- A link, end to end ---
Options ""
link.SetIceInterface port, ""
link.IsEmulator ' raises unless the link is the emulator's
link.Write 0, &H122, &H37
link.Read 0, &H122, value
Expect value, &H37, "register 0x122 reads back"
link.ReadRangesize &H20, &H100, 300, bytes
Expect VarType(bytes), BYTE_ARRAY, "ReadRangesize gives bytes" ' (Wine's VBScript cannot index them)
Expect Engines(), before + 1, "one engine runs"
link.CloseIceInterface
Expect Engines(), before, "the engine is gone after CloseIceInterface"
ExpectTrue InStr(LogText(), "request 4 type 8 reserved 0 length 0") > 0, "type 8 closed the engine"

' --- Faults: each one an error code at once, never a hang ---
Dim knob, started, first
For Each knob In Array("-crash 2", "-crash 2:held", "-badlen 2:-1", "-badlen 2:4001", _
                       "-badlen 2:0x7FFFFFFF", "-badlen 2", "-nowrite 2", "-badlen 2:2", _
                       "-evil", "-delay 2:1500")
    Options knob & vbCrLf
    link.SetIceInterface port, ""
    started = Timer
    On Error Resume Next
    link.Write 1, &H42, &H5A
    first = Err.Number ' an engine that refused its options fails the first transfer
    Err.Clear
    If InStr(knob, "-badlen 2:2") = 1 Or InStr(knob, "-delay") = 1 Then
        value = 0
        link.Read 1, &H42, value
    Else
        link.ReadRangesize 1, 0, 300, bytes
    End If
    code = Err.Number
    On Error GoTo 0
    If first <> 0 Then code = first
    If knob = "-delay 2:1500" Then
        Expect code, 0, knob & " answers"
        Expect value, &H5A, knob & " answers right"
    Else
        Expect Hex(code), Hex(ICE_E_READFAILED), knob
    End If
    ExpectTrue Timer - started < 5, knob & " answers at once"
    link.CloseIceInterface
Next

' A knob from the simulation setting rather than the option file.
SetChipKnob "EMU_CRASH_REQUEST", 1
Options ""
link.SetIceInterface port, ""
On Error Resume Next
link.Read 0, &H122, value
code = Err.Number
link.Read 0, &H122, value
Dim later : later = Err.Number
On Error GoTo 0
Expect Hex(code), Hex(ICE_E_READFAILED), "EMU_CRASH_REQUEST"
Expect Hex(later), Hex(ICE_E_NOTOPEN), "the fallen link"
link.CloseIceInterface
SimulationOff

Expect Engines(), before, "no engine is left behind"
Set link = Nothing
files.DeleteFolder work, True
Finish
