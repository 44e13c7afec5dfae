' A customer's script passes values where the programming objects and the
' pod link give one back: "pg.GetPort (h)" passes h by value, and so does a
' literal. Every such method (the table below, from the type libraries) is
' called twice with a text, a number and an object in parentheses at each of
' those places; the text stays as it was (the heap checker sees a double
' free) and the object keeps working (it lost a reference on each call).
' Then a failing call of each object kind says what happened in
' Err.Description, not what its code means in another facility.
' (SimulationScript.vbs is put in front: Expect, ExpectTrue, Finish.)

' Loftmere.Programmer: 8 methods
Sub CallProgrammer(o, v)
    On Error Resume Next
    o.GetProgrammerVersion (v)
    o.GetLastError (v)
    o.GetPort (v)
    o.GetAcquireMode (v)
    o.GetChipType (v)
    o.GetProgramButtonState (v)
    o.GetPower (v)
    o.GetProgrammerCapabilities (v)
    On Error GoTo 0
End Sub

' Loftmere.ProgramDevice: 8 methods
Sub CallProgramDevice(o, v)
    On Error Resume Next
    o.ReadSiliconId (v)
    o.Checksum 0, (v)
    o.GetLastError (v)
    o.GetPort (v)
    o.ReadProgram 0, 0, (v), (v)
    o.GetPower (v)
    o.GetDeviceops (v)
    o.GetProgrammer (v)
    On Error GoTo 0
End Sub

' Loftmere.ProgrammerPort: 5 methods
Sub CallProgrammerPort(o, v)
    On Error Resume Next
    o.GetPorts (v)
    o.IsPortOpen (v)
    o.GetLastError (v)
    o.GetTransport (v)
    o.USBRegisterNotification 0, (v)
    On Error GoTo 0
End Sub

' Loftmere.Deviceops: 23 methods
Sub CallDeviceops(o, v)
    On Error Resume Next
    o.SWBoot (v)
    o.ReadBlock (v), 0, 0, (v)
    o.WriteBlock 0, 0, (v)
    o.EraseBlock 0, (v)
    o.TableRead (v), (v), 0, (v)
    o.Checksum 0, (v)
    o.Calibrate0 (v)
    o.Calibrate1 (v)
    o.ProtectBlocks 0, (v)
    o.EraseAll (v)
    o.ReadSupervisory (v), 0, (v)
    o.WriteSupervisory 0, 0, (v)
    o.EraseSupervisory (v), 0, (v)
    o.ReadGeneral (v), 0, (v)
    o.WriteGeneral (v), 0, (v)
    o.PEFun0 (v), (v)
    o.PEFun1 (v), (v)
    o.GetLastError (v)
    o.ReadRam 0, 0, (v)
    o.ReadIO 0, 0, (v)
    o.GetFlashBanks (v)
    o.GetFlashBlocksPerBank (v)
    o.GetFlashSectorSize (v)
    On Error GoTo 0
End Sub

' Tarnwick.IceHighWay: 11 methods
Sub CallIceHighWay(o, v)
    On Error Resume Next
    o.IsFPGAProgrammed (v)
    o.QueueWriteCmd (v), 0, 0, 0
    o.Read 0, 0, (v)
    o.ReadRange 0, 0, (v)
    o.ReadIndirect 0, 0, (v)
    o.GetIcePorts (v)
    o.USBRegisterNotification 0, (v)
    o.GetGuid (v)
    o.ReadRangesize 0, 0, 0, (v)
    o.GetRamPage (v)
    o.RunCommand (v)
    On Error GoTo 0
End Sub

' The object a script holds in a variable, and whether it still answers.
Dim h : Set h = CreateObject("Loftmere.Deviceops")

Function Alive(o)
    Dim said
    On Error Resume Next
    o.SetLastError "alive"
    o.GetLastError said
    Alive = (Err.Number = 0 And said = "alive")
    On Error GoTo 0
End Function

Dim text, number, round, progId, o
text = "hello"
number = 7
For round = 1 To 2
    For Each progId In Array("Loftmere.Programmer", "Loftmere.ProgramDevice", _
            "Loftmere.ProgrammerPort", "Loftmere.Deviceops", "Tarnwick.IceHighWay")
        Set o = CreateObject(progId)
        Select Case progId
        Case "Loftmere.Programmer"
            CallProgrammer o, text : CallProgrammer o, number : CallProgrammer o, h
        Case "Loftmere.ProgramDevice"
            CallProgramDevice o, text : CallProgramDevice o, number : CallProgramDevice o, h
        Case "Loftmere.ProgrammerPort"
            CallProgrammerPort o, text : CallProgrammerPort o, number : CallProgrammerPort o, h
        Case "Loftmere.Deviceops"
            CallDeviceops o, text : CallDeviceops o, number : CallDeviceops o, h
        Case "Tarnwick.IceHighWay"
            CallIceHighWay o, text : CallIceHighWay o, number : CallIceHighWay o, h
        End Select
        Set o = Nothing
        Expect text, "hello", progId & ": the text given in parentheses, round " & round
        Expect number, 7, progId & ": the number given in parentheses, round " & round
        ExpectTrue Alive(h), progId & ": the object given in parentheses still answers, round " & round
    Next
Next

' ---- What a failing call says ------------------------------------------------------

Dim code, description
Sub Fails(what, expectedCode, expectedText)
    Expect code, expectedCode, what & ": Err.Number"
    Expect description, expectedText, what & ": Err.Description"
End Sub

Dim port, programmer, device, link, ports, s
Set port = CreateObject("Loftmere.ProgrammerPort")
On Error Resume Next
port.OpenPort "LPT9"
code = Err.Number : description = Err.Description : Err.Clear
On Error GoTo 0
Fails "ProgrammerPort.OpenPort of a port that is not listed", &H80004005, "port LPT9 not found"

Set programmer = CreateObject("Loftmere.Programmer")
On Error Resume Next
programmer.SetPort port
code = Err.Number : description = Err.Description : Err.Clear
On Error GoTo 0
Fails "Programmer.SetPort on a port that is not open", &H80010006, "no pod port is open"

Set device = CreateObject("Loftmere.ProgramDevice")
On Error Resume Next
device.Erase
code = Err.Number : description = Err.Description : Err.Clear
On Error GoTo 0
Expect code, &H8003001F, "ProgramDevice.Erase unwired: Err.Number"
device.GetLastError s
Expect description, s, "ProgramDevice.Erase unwired: Err.Description is the object's last error"
On Error Resume Next
device.PowerOn
code = Err.Number : description = Err.Description : Err.Clear
On Error GoTo 0
Fails "ProgramDevice.PowerOn without a Programmer", &H80030020, "no Programmer is set"

On Error Resume Next
programmer.AcquireChip
code = Err.Number : description = Err.Description : Err.Clear
On Error GoTo 0
Fails "Programmer.AcquireChip without a pod", &H80004005, _
    "the Programmer has no pod: SetPort with a port open on a pod first"

Set link = CreateObject("Tarnwick.IceHighWay")
On Error Resume Next
link.SetIceInterface "COM1", ""
code = Err.Number : description = Err.Description : Err.Clear
On Error GoTo 0
Expect code, &HC0045A17, "IceHighWay.SetIceInterface of a serial port: Err.Number"
ExpectTrue InStr(description, "no port of that kind") = 1, _
    "IceHighWay.SetIceInterface of a serial port: Err.Description names the fault (" & description & ")"

' A failure does not stay behind for the next call that succeeds.
On Error Resume Next
port.SetDirectory "C:\"
Expect Err.Number, 0, "a call after the failures succeeds"
On Error GoTo 0

Set port = Nothing
Set programmer = Nothing
Set device = Nothing
Set link = Nothing
Set h = Nothing
Finish
