' A customer's script drives the programming objects by ProgID on the
' simulated parallel-port pod "LPT1" with a 2K chip: open the port, wire the
' Programmer and ProgramDevice, acquire, calibrate, read the silicon id,
' erase, program, verify, protect, checksum and read back, each with
' Err.Number 0 and the texts in script variables; then a pod that falls
' silent during Program gives 0x80030016, and the script runs on. The
' simulation and installation settings are removed at the end.
Const PROG_E_PROGRAMFAILED = &H80030016
Const BLOCKS = 32 ' the 2K chip
Const VT_ARRAY_I2 = 8194
Const VT_ARRAY_UI1 = 8209
Const VT_ARRAY_BSTR = 8200

' ---- The run ---------------------------------------------------------------------

Dim podFolder, hexPath, flash, protection, sum
podFolder = InstallFolder() ' the bitstreams live there
hexPath = files.BuildPath(files.GetSpecialFolder(2), "loftmere-script-" & CLng(Timer * 100) & ".hex")
flash = PatternFlash(7, 13, 1) ' 32 blocks that differ from block to block
' Block 0 read- and write-protected (code 1), the rest unprotected.
protection = Array(&HFD, &HFF, &HFF, &HFF, &HFF, &HFF, &HFF, &HFF)
sum = WriteHexImage(hexPath, flash, protection)

' Each class by ProgID, with an input-only call before any wiring.
Dim ops, ports
On Error Resume Next
Set ops = CreateObject("Loftmere.Deviceops") : Expect Err.Number, 0, "CreateObject Loftmere.Deviceops" : Err.Clear
ops.SetLastError "set by the script" : Expect Err.Number, 0, "Deviceops.SetLastError" : Err.Clear
Set ops = Nothing
With CreateObject("Loftmere.Programmer")
    .SetChipType "FENWICK" : Expect Err.Number, 0, "Programmer.SetChipType unwired" : Err.Clear
End With
With CreateObject("Loftmere.ProgramDevice")
    .SetHexFile "not-yet-loaded.hex" : Expect Err.Number, 0, "ProgramDevice.SetHexFile unwired" : Err.Clear
End With
With CreateObject("Loftmere.ProgrammerPort")
    .SetDirectory podFolder : Expect Err.Number, 0, "ProgrammerPort.SetDirectory" : Err.Clear
    .GetPorts ports : Expect Err.Number, 0, "GetPorts" : Err.Clear
    Expect VarType(ports), VT_ARRAY_BSTR, "the port list's type"
End With
On Error GoTo 0

SimulationOn "2K"

Dim port, programmer, device, text, id, cs, cells, protectionRead
Set port = CreateObject("Loftmere.ProgrammerPort")
Set programmer = CreateObject("Loftmere.Programmer")
Set device = CreateObject("Loftmere.ProgramDevice")

On Error Resume Next
port.SetDirectory podFolder
port.OpenPort "lpt1" : Expect Err.Number, &H80004005, "OpenPort lpt1" : Err.Clear
port.GetLastError text : Expect text, "port lpt1 not found", "the port's last error"
port.OpenPort "LPT1" : Expect Err.Number, 0, "OpenPort LPT1" : Err.Clear
programmer.SetPort (port) : Expect Err.Number, 0, "SetPort" : Err.Clear
programmer.SetAcquireMode "Reset" : Expect Err.Number, 0, "SetAcquireMode Reset" : Err.Clear
programmer.SetChipType "FENWICK" : Expect Err.Number, 0, "SetChipType" : Err.Clear
programmer.AcquireChip : Expect Err.Number, 0, "AcquireChip" : Err.Clear
device.SetProgrammer (programmer) : Expect Err.Number, 0, "SetProgrammer" : Err.Clear
' A folder for a HEX file: Err.Description names it (not a file-system error).
device.SetHexFile podFolder
Expect Err.Number, &H8003001D, "SetHexFile of a folder"
ExpectTrue InStr(Err.Description, podFolder) > 0, "SetHexFile of a folder names it: " & Err.Description
Err.Clear
device.SetHexFile hexPath : Expect Err.Number, 0, "SetHexFile" : Err.Clear
device.Calibrate : Expect Err.Number, 0, "Calibrate" : Err.Clear
device.ReadSiliconId id : Expect Err.Number, 0, "ReadSiliconId" : Err.Clear
Expect id, "54 10 01 12", "the silicon id text"
device.Erase : Expect Err.Number, 0, "Erase" : Err.Clear
device.Program : Expect Err.Number, 0, "Program" : Err.Clear
device.Verify : Expect Err.Number, 0, "Verify" : Err.Clear
device.GetLastError text
Expect text, "Verified 32 UN-PROTECTED blocks of 32 blocks; Device checksum 0x" & _
    Right("000" & Hex(sum), 4) & " matches HEX file", "Verify's text"
device.Protect : Expect Err.Number, 0, "Protect" : Err.Clear
' One block read-protected: Verify's positive count is a success.
device.Verify : Expect Err.Number, 0, "Verify after Protect" : Err.Clear
device.GetLastError text
Expect text, "Verified 31 UN-PROTECTED blocks of 32 blocks; Device checksum 0x" & _
    Right("000" & Hex(sum), 4) & " matches HEX file", "Verify's text after Protect"
device.Checksum BLOCKS, cs : Expect Err.Number, 0, "Checksum" : Err.Clear
Expect cs, sum, "Checksum's cs"
device.ReadProgram 0, BLOCKS, cells, protectionRead : Expect Err.Number, 0, "ReadProgram" : Err.Clear
Expect VarType(cells), VT_ARRAY_I2, "the read-back cells' type"
Expect VarType(protectionRead), VT_ARRAY_UI1, "the protection bytes' type"

' A pod that falls silent in the middle of Program.
device.Erase : Expect Err.Number, 0, "Erase before the silent pod" : Err.Clear
shell.RegWrite SIMULATION_KEY & "\POD_SILENT_AFTER_BYTES", 3000, "REG_DWORD"
Pause 100 ' the open link takes the knob within a few milliseconds
device.Program : Expect Err.Number, PROG_E_PROGRAMFAILED, "Program on a pod that fell silent"
Dim described : described = Err.Description : Err.Clear
device.GetLastError text
Expect described, text, "Err.Description of the failed Program is its last error"
WScript.Echo "the script runs on; last error: '" & text & "'"
On Error GoTo 0

Set device = Nothing
Set programmer = Nothing
Set port = Nothing
SimulationOff
files.DeleteFile hexPath

Finish
