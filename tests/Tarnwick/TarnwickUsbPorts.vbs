' The port list a script gets from the pod link on the simulated USB pods,
' in a process of its own: both pods listed after the parallel ports; a pod
' that arrives still booting (an F104 that stays so) right after the first
' list makes the list answer ICE_E_DEVICEBOOTING, and once it has left and
' come back as an F105 it is listed at once. The settings are removed at the end.
' (SimulationScript.vbs is put in front: Expect, Finish, the settings.)
Const ICE_E_DEVICEBOOTING = &HC0045A1D

Dim link

Function ListWhenItBecomes(expected)
    ListWhenItBecomes = PortListWhenItBecomes(link, expected)
End Function

SimulationOff ' what an interrupted run may have left
SetUsbPods "F105:AB12,F107:X1"
Set link = CreateObject("Tarnwick.IceHighWay")
Expect ListWhenItBecomes("LPT1,LPT2,LPT3,USB/AB12,USB/X1"), "LPT1,LPT2,LPT3,USB/AB12,USB/X1", _
    "the first port list"

SetChipKnob "USB_NEVER_REENUMERATE", 1
SetUsbPods "F105:AB12,F107:X1,F104:CD34"
Expect ListWhenItBecomes("error 0x" & Hex(ICE_E_DEVICEBOOTING)), _
    "error 0x" & Hex(ICE_E_DEVICEBOOTING), "the list while a pod boots"
' A stuck pod only leaves the bus; it comes back booted as an F105.
SetUsbPods "F105:AB12,F107:X1"
Expect ListWhenItBecomes("LPT1,LPT2,LPT3,USB/AB12,USB/X1"), "LPT1,LPT2,LPT3,USB/AB12,USB/X1", _
    "the list once the stuck pod has left"
DeleteValue SIMULATION_KEY, "USB_NEVER_REENUMERATE"
SetUsbPods "F105:AB12,F107:X1,F105:CD34"
Expect ListWhenItBecomes("LPT1,LPT2,LPT3,USB/AB12,USB/CD34,USB/X1"), _
    "LPT1,LPT2,LPT3,USB/AB12,USB/CD34,USB/X1", "the list once the pod is back as F105"

SetUsbPods "F107:X1"
Expect ListWhenItBecomes("LPT1,LPT2,LPT3,USB/X1"), "LPT1,LPT2,LPT3,USB/X1", _
    "the list once two pods are unplugged"

Set link = Nothing
SimulationOff
Finish
