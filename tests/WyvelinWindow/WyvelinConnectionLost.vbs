' A pod that falls silent while "Wyvelin.Document" holds its connection: the
' programmer's poll finds it and the status text says that the connection
' ended and why, on the parallel-port pod ("LPT1", silent at once) and on a
' simulated USB pod ("USB/AB12", its IN endpoints silent). Once the fault is
' gone, naming the port connects it again.
' The build puts WyvelinScriptSupport.vbs in front of this script.

Dim d, reason, cases, i, port, knob, value, started

' The status text once it begins with `prefix`, or the last one after about 60 s.
Function ReasonWhenItBegins(document, prefix)
    Dim text, waited
    waited = 0
    Do
        document.GetLastError text
        If Left(text, Len(prefix)) = prefix Or waited >= 60000 Then Exit Do
        Pause 200
        waited = waited + 200
    Loop
    ReasonWhenItBegins = text
End Function

SimulationOn "F0-4K"
SetUsbPods "F105:AB12"
Set d = NewDocument()
cases = Array("LPT1", "POD_SILENT_AFTER_BYTES", 0, "USB/AB12", "USB_SILENT", 1)
For i = 0 To UBound(cases) Step 3
    port = cases(i) : knob = cases(i + 1) : value = cases(i + 2)
    Expect d.AutoSetPortName(port), 0, "AutoSetPortName " & port
    SetChipKnob knob, value
    reason = ReasonWhenItBegins(d, "Connection to " & port & " ended: ")
    ExpectTrue Left(reason, Len("Connection to " & port & " ended: ")) = _
        "Connection to " & port & " ended: ", port & " silent with " & knob & ": " & reason
    DeleteValue SIMULATION_KEY, knob
    Expect d.AutoSetPortName(port), 0, port & " answers again: AutoSetPortName"
Next

Set d = Nothing
SimulationOff
Finish
