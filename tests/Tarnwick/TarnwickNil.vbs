' The pod link as a customer's script drives it: creation by both ProgIDs,
' the NIL link, port names, byte values and bad arrays.
' Any unexpected script error stops the script before its final marker.
' (SimulationScript.vbs is put in front: Expect, Finish.)

Const E_FAIL = &H80004005
Const ICE_E_BADPORT = &HC0045A17
Const ICE_E_NOTOPEN = &HC0045A01
Const INVALID_ARGUMENT = 5   ' E_INVALIDARG as the script sees it
Const OVERFLOW = 6
Const BYTE_ARRAY = 8209      ' vbArray + vbByte

Dim code

Dim link, other
Set other = CreateObject("Tarnwick.IceHighWay.1")
Set link = CreateObject("Tarnwick.IceHighWay")

' --- Port names ---
Dim name
For Each name In Array("COM1", "", "LP", "USB/AB12", "usb/x")
    On Error Resume Next
    link.SetIceInterface name, ""
    code = Err.Number
    On Error GoTo 0
    Expect code, ICE_E_BADPORT, "SetIceInterface """ & name & """"
Next
For Each name In Array("emu_fenwick", "EMU_RUSKIN|C:\tools|C:\work")
    On Error Resume Next
    link.SetIceInterface name, ""
    code = Err.Number
    On Error GoTo 0
    Expect code, ICE_E_NOTOPEN, "SetIceInterface """ & name & """"
    On Error Resume Next
    link.IsEmulator
    code = Err.Number
    On Error GoTo 0
    Expect code, E_FAIL, "IsEmulator after """ & name & """"
Next

' --- The NIL link ---
link.SetIceInterface "nil", ""
other.SetIceInterface "NILX", ""
link.TransportIntegrity
link.Disable_Cache
link.Enable_Cache
link.PollIceMessages
link.ClearInterruptFlag

Dim method
For Each method In Array("IsLinkOpen", "IsIceAlive", "TestInterruptFlag", "IsEmulator")
    On Error Resume Next
    Select Case method
        Case "IsLinkOpen": link.IsLinkOpen
        Case "IsIceAlive": link.IsIceAlive
        Case "TestInterruptFlag": link.TestInterruptFlag
        Case "IsEmulator": link.IsEmulator
    End Select
    code = Err.Number
    On Error GoTo 0
    Expect code, E_FAIL, method & " on NIL"
Next

Dim value
link.Read 0, &H122, value
Expect value, 255, "Read on NIL"

Dim programmed
link.IsFPGAProgrammed programmed
Expect programmed, 0, "IsFPGAProgrammed on NIL"

' Bytes above 0x7F go in as negative numbers; 192 does not fit a signed char.
link.Write 0, &H122, -64
On Error Resume Next
link.Write 0, &H122, 192
code = Err.Number
On Error GoTo 0
Expect code, OVERFLOW, "Write of 192"

' Out-arrays come back as byte arrays.
Dim buffer(6)
link.ReadRange 1, 0, buffer
Expect VarType(buffer), BYTE_ARRAY, "ReadRange result"
Dim sized
link.ReadRangesize 1, 0, 0, sized
Expect VarType(sized), BYTE_ARRAY, "ReadRangesize 0 result"
Dim guid
link.GetGuid guid
Expect VarType(guid), BYTE_ARRAY, "GetGuid result"

Dim page
On Error Resume Next
link.GetRamPage page
code = Err.Number
On Error GoTo 0
Expect code, E_FAIL, "GetRamPage on NIL"

' --- Arrays a script builds ---
Dim records : records = Array(&H10, &H01, &HFA, &H05, &H40, 1, &H22, 0)
link.WriteCmdSequence records
link.WriteRange &H30, 0, Array(0, 127, 128, 255)
link.SetCacheParameters Array(1, 0, 0, 0)
Dim queue : queue = Array(0, 1, &H22, &H39)
link.QueueWriteCmd queue, &H10, &H1FA, 5
Expect VarType(queue), BYTE_ARRAY, "QueueWriteCmd result"

Dim bad, badName
For Each badName In Array("six bytes", "a 300", "three bytes", "a number")
    Select Case badName
        Case "six bytes": bad = Array(0, 1, &H22, &H55, 0, 1)
        Case "a 300": bad = Array(0, 1, &H22, 300)
        Case "three bytes": bad = Array(1, 2, 3)
        Case "a number": bad = 7
    End Select
    On Error Resume Next
    If badName = "three bytes" Then
        link.SetCacheParameters bad
    Else
        link.WriteCmdSequence bad
    End If
    code = Err.Number
    On Error GoTo 0
    Expect code, INVALID_ARGUMENT, "array holding " & badName
Next
On Error Resume Next
link.RunCommand Array(&H40, 1, &H22, 0, 0, 1)
code = Err.Number
On Error GoTo 0
Expect code, INVALID_ARGUMENT, "RunCommand of a partial record"
On Error Resume Next
link.ReadRangesize 1, 0, -1, sized
code = Err.Number
On Error GoTo 0
Expect code, INVALID_ARGUMENT, "ReadRangesize -1"

' --- Without a transport ---
link.CloseIceInterface
On Error Resume Next
link.TransportIntegrity
code = Err.Number
On Error GoTo 0
Expect code, E_FAIL, "TransportIntegrity after CloseIceInterface"
queue = Array(1, 2, 3, 4)
link.QueueWriteCmd queue, 0, 0, 0
Expect VarType(queue), BYTE_ARRAY, "QueueWriteCmd without a link"

' --- The port list ---
Dim ports
link.GetIcePorts ports
Expect UBound(ports), 2, "number of ports"
Expect ports(0), "LPT1", "first port"
Expect ports(1), "LPT2", "second port"
Expect ports(2), "LPT3", "third port"
link.CloseHighway
other.GetIcePorts ports
Expect UBound(ports), 2, "ports after CloseHighway"

Set link = Nothing
Set other = Nothing
Finish
