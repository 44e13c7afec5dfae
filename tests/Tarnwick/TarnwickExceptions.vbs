' A transfer failure reaches a script as an error it can handle: a pod that
' falls silent under an open parallel-port link makes Write raise
' ICE_E_WRITEFAILED, and the script runs on. Uses the simulated pod on LPT1,
' without a chip, with the simulation's bitstream key and the install
' folder's bitstreams; the settings are removed at the end.
' (SimulationScript.vbs is put in front: Expect, Finish, the settings.)

Const ICE_E_WRITEFAILED = &HC0045A03

Dim code

SimulationOff ' what an interrupted run may have left
shell.RegWrite SIMULATION_KEY & "\PARALLEL_PORT_PODS", "LPT1", "REG_SZ"
shell.RegWrite BITSTREAM_KEY_PATH & "\FPGA_BITSTREAM_KEY", TEST_BITSTREAM_KEY, "REG_SZ"

Dim link
Set link = CreateObject("Tarnwick.IceHighWay")
On Error Resume Next
link.SetIceInterface "LPT1", InstallFolder()
code = Err.Number
On Error GoTo 0
Expect code, 0, "SetIceInterface LPT1 on the simulated pod"

If code = 0 Then
    shell.RegWrite SIMULATION_KEY & "\POD_SILENT_AFTER_BYTES", 0, "REG_DWORD"
    ' The open device takes the changed knob within a few milliseconds.
    Dim started : started = Timer
    Do
        On Error Resume Next
        link.Write 0, &H122, 1
        code = Err.Number
        On Error GoTo 0
    Loop While code = 0 And Timer - started < 5
    Expect code, ICE_E_WRITEFAILED, "Write to a silent pod"

    ' The script and the object run on.
    link.SetIceInterface "NIL", ""
    link.Write 0, &H122, 1
End If

Set link = Nothing
SimulationOff
Finish
