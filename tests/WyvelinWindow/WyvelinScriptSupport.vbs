' Shared by the scripts that drive "Wyvelin.Document", after the simulation
' script support: the programmer processes as WMI lists them and the HEX
' image's own checksum.

Const RESULT_E_FAIL = &H80004005

' ---- Processes ---------------------------------------------------------------------

' A new "Wyvelin.Document"; when it cannot be had, the script says why and
' quits (Wine's cscript stops on an unhandled error without a word).
Function NewDocument()
    On Error Resume Next
    Set NewDocument = CreateObject("Wyvelin.Document")
    If Err.Number <> 0 Then
        WScript.Echo "FAILED: CreateObject(""Wyvelin.Document""): 0x" & Hex(Err.Number) & _
            " " & Err.Description
        WScript.Quit 1
    End If
    On Error GoTo 0
End Function

' The ids of the running Wyvelin.exe processes, as a dictionary keyed by the
' id as text (Wine's dictionary confuses numeric keys).
Function WyvelinProcesses()
    Dim found, attempt
    For attempt = 1 To 5
        Set found = ListedWyvelinProcesses()
        If Not found Is Nothing Then Exit For
        Pause 50
    Next
    If found Is Nothing Then Set found = CreateObject("Scripting.Dictionary")
    Set WyvelinProcesses = found
End Function

' One WMI listing, or Nothing when it failed: a process that ends while it is
' being listed can make WMI's enumeration fail.
Function ListedWyvelinProcesses()
    Dim found, process
    Set found = CreateObject("Scripting.Dictionary")
    On Error Resume Next
    For Each process In GetObject("winmgmts:\\.\root\cimv2").ExecQuery( _
            "SELECT ProcessId FROM Win32_Process WHERE Name = 'Wyvelin.exe'")
        found(CStr(process.ProcessId)) = True
    Next
    If Err.Number <> 0 Then Set found = Nothing
    On Error GoTo 0
    Set ListedWyvelinProcesses = found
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
        Pause 100
    Loop
    ProcessEnds = False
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
