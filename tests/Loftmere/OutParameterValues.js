// A JScript client passes every argument by value, also where the
// programming objects and the pod link give a value back. Every such method
// (the table below, from the type libraries) is called twice with a text, a
// number and an object at each of those places: the text and the object stay
// the caller's (the heap checker sees a double free; a released object
// fails its next call). A failing call says what happened in its error's
// description. Self-contained: JScript cannot share the VBScript helpers.

var failures = 0;

function check(condition, what)
{
    WScript.Echo((condition ? "ok: " : "FAILED: ") + what);
    if (!condition)
        failures++;
}

// Each method by name, with the kinds of its arguments: "o" where it gives a
// value back, "t" a text, "n" a number.
var methods = {
    "Loftmere.Programmer": [
        ["GetProgrammerVersion", "o"],
        ["GetLastError", "o"],
        ["GetPort", "o"],
        ["GetAcquireMode", "o"],
        ["GetChipType", "o"],
        ["GetProgramButtonState", "o"],
        ["GetPower", "o"],
        ["GetProgrammerCapabilities", "o"]
    ],
    "Loftmere.ProgramDevice": [
        ["ReadSiliconId", "o"],
        ["Checksum", "no"],
        ["GetLastError", "o"],
        ["GetPort", "o"],
        ["ReadProgram", "nnoo"],
        ["GetPower", "o"],
        ["GetDeviceops", "o"],
        ["GetProgrammer", "o"]
    ],
    "Loftmere.ProgrammerPort": [
        ["GetPorts", "o"],
        ["IsPortOpen", "o"],
        ["GetLastError", "o"],
        ["GetTransport", "o"],
        ["USBRegisterNotification", "no"]
    ],
    "Loftmere.Deviceops": [
        ["SWBoot", "o"],
        ["ReadBlock", "onno"],
        ["WriteBlock", "nno"],
        ["EraseBlock", "no"],
        ["TableRead", "oono"],
        ["Checksum", "no"],
        ["Calibrate0", "o"],
        ["Calibrate1", "o"],
        ["ProtectBlocks", "no"],
        ["EraseAll", "o"],
        ["ReadSupervisory", "ono"],
        ["WriteSupervisory", "nno"],
        ["EraseSupervisory", "ono"],
        ["ReadGeneral", "ono"],
        ["WriteGeneral", "ono"],
        ["PEFun0", "oo"],
        ["PEFun1", "oo"],
        ["GetLastError", "o"],
        ["ReadRam", "nno"],
        ["ReadIO", "nno"],
        ["GetFlashBanks", "o"],
        ["GetFlashBlocksPerBank", "o"],
        ["GetFlashSectorSize", "o"]
    ],
    "Tarnwick.IceHighWay": [
        ["IsFPGAProgrammed", "o"],
        ["QueueWriteCmd", "onnn"],
        ["Read", "nno"],
        ["ReadRange", "nno"],
        ["ReadIndirect", "nno"],
        ["GetIcePorts", "o"],
        ["USBRegisterNotification", "no"],
        ["GetGuid", "o"],
        ["ReadRangesize", "nnno"],
        ["GetRamPage", "o"],
        ["RunCommand", "o"]
    ]
};

function call(object, name, args)
{
    try {
        switch (args.length) {
        case 1: object[name](args[0]); break;
        case 2: object[name](args[0], args[1]); break;
        case 3: object[name](args[0], args[1], args[2]); break;
        case 4: object[name](args[0], args[1], args[2], args[3]); break;
        default: check(false, name + ": a call of " + args.length + " arguments");
        }
    } catch (e) {
        // Unwired objects refuse most calls; only what happens to the
        // values counts here.
    }
}

function alive(object)
{
    try {
        object.SetLastError("alive");
        return true;
    } catch (e) {
        return false;
    }
}

var held = new ActiveXObject("Loftmere.Deviceops");
var text = "hello";
var given = [text, 7, held];
var called = 0;
for (var round = 1; round <= 2; round++) {
    for (var progId in methods) {
        var object = new ActiveXObject(progId);
        var list = methods[progId];
        for (var m = 0; m < list.length; m++) {
            for (var g = 0; g < given.length; g++) {
                var args = [];
                for (var a = 0; a < list[m][1].length; a++) {
                    var kind = list[m][1].charAt(a);
                    args.push(kind == "o" ? given[g] : kind == "t" ? "1" : 0);
                }
                call(object, list[m][0], args);
            }
            called++;
        }
        object = null;
        check(text == "hello", progId + ": the text given stays, round " + round);
        check(alive(held), progId + ": the object given still answers, round " + round);
    }
}
check(called == 110, "55 methods called twice (" + called + ")");

var device = new ActiveXObject("Loftmere.ProgramDevice");
var description = "";
try {
    device.PowerOn();
} catch (e) {
    description = e.description;
}
check(description == "no Programmer is set",
      "ProgramDevice.PowerOn without a Programmer says so (" + description + ")");

device = null;
held = null;
CollectGarbage();
if (failures > 0) {
    WScript.Echo(failures + " check(s) failed");
    WScript.Quit(1);
}
WScript.Echo("SCRIPT PASSED");
WScript.Quit(0);
