' Drives the helpers' test server as a customer's script would.
Option Explicit
Dim failures : failures = 0
Sub Check(condition, what)
    If Not condition Then
        WScript.Echo "FAILED: " & what
        failures = failures + 1
    End If
End Sub

Dim probe : Set probe = CreateObject("ComServerTest.HelperProbe")
Dim sum, copy, low, value, self

probe.Add 40, 2, sum
Check sum = 42, "Add gives 42 through a by-reference variable"
probe.Echo "LPT1", copy
Check copy = "LPT1", "Echo copies the text"
probe.Low &H1C0, low
Check low = &HC0, "Low gives the low byte"
value = 21
probe.Twice value
Check value = 42, "Twice doubles an in-and-out variable"
probe.Self self
self.Add 1, 1, sum
Check sum = 2, "the interface out-parameter is callable"

On Error Resume Next
probe.Throw &HC0045A03, "write handshake failed"
Check Err.Number = &HC0045A03, "an exception reaches the script as its code"
Check Err.Description = "write handshake failed", "and its text"
Err.Clear
probe.ThrowUnguarded
Check Err.Number <> 0, "an exception without a guard still reaches the script as an error"
Err.Clear
probe.Add 2, 3, sum
Check Err.Number = 0 And sum = 5, "the script runs on after the exception"
On Error GoTo 0

If failures > 0 Then WScript.Quit 1
WScript.Echo "SCRIPT PASSED"
WScript.Quit 0
