' A customer's script activates "Wyvelin.Document": each object is a program
' of its own, a refused request answers a negative result with its reason,
' and letting an object go ends its program. No pod is needed.
' The build puts WyvelinScriptSupport.vbs in front of this script.

Dim before, started, first, second, reason
Set before = WyvelinProcesses()
Set first = NewDocument()
Set second = NewDocument()
started = NewProcesses(before, WyvelinProcesses())
Expect UBound(started) + 1, 2, "two objects run in two programs"

If UBound(started) = 1 Then
    ExpectTrue started(0) <> started(1), "the two programs have different ids"
    Expect first.IsBusy, 1, "the first answers idle"
    Expect second.IsBusy, 1, "the second answers idle"

    ' A refused request: negative, its reason kept, and the program goes on.
    ExpectTrue first.AutoProgram < 0, "AutoProgram while not connected answers negative"
    first.GetLastError reason
    Expect reason, "Not Connected", "GetLastError after the refused Program"
    Expect first.IsBusy, 1, "the program goes on after a refused request"

    ' Letting one object go ends exactly one program.
    Set first = Nothing
    Dim ended : ended = 0
    Dim waited : waited = Timer
    Do While Timer - waited < 20
        ended = 0
        If Not WyvelinProcesses().Exists(CStr(started(0))) Then ended = ended + 1
        If Not WyvelinProcesses().Exists(CStr(started(1))) Then ended = ended + 1
        If ended > 0 Then Exit Do
        Pause 100
    Loop
    Expect ended, 1, "releasing the first object ends one program"
    Expect second.IsBusy, 1, "the other object still answers"

    Set second = Nothing
    ExpectTrue ProcessEnds(started(0), 20), "the first program has ended"
    ExpectTrue ProcessEnds(started(1), 20), "the second program has ended after its release"
End If

Set first = Nothing
Set second = Nothing
Finish
