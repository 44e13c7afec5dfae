// A JScript client reads AutoGetCheckSum of "Wyvelin.Document" as a number
// and compares it with the HEX image's own sum, after programming the chip
// on the simulated parallel-port pod "LPT1". Every other answer it uses is a
// number too. Self-contained: JScript cannot share the VBScript helpers.

var failures = 0;
var shell = new ActiveXObject("WScript.Shell");
var files = new ActiveXObject("Scripting.FileSystemObject");
var SIMULATION_KEY = "HKCU\\Software\\Varnhet\\Zelm Simulation\\";

function check(condition, what)
{
    WScript.Echo((condition ? "ok: " : "FAILED: ") + what);
    if (!condition)
        failures++;
}

function run(command)
{
    shell.Run(command, 0, true);
}

function simulation(on)
{
    run("reg delete \"HKCU\\Software\\Varnhet\\Zelm Simulation\" /f");
    if (!on) {
        run("reg delete \"HKLM\\Software\\Varnhet\\Zelm Programmer\\Pod Link\" /v FPGA_BITSTREAM_KEY /f");
        run("reg delete \"HKLM\\Software\\Varnhet\\Zelm Programmer\\Device Operations\" /v SUPERVISORY_KEYS /f");
        return;
    }
    shell.RegWrite(SIMULATION_KEY + "PARALLEL_PORT_PODS", "LPT1", "REG_SZ");
    shell.RegWrite(SIMULATION_KEY + "TARGET_CHIP", "F0-4K", "REG_SZ");
    shell.RegWrite(SIMULATION_KEY + "CHIP_RESET_SERIAL",
                   Math.floor(Math.random() * 1000000) * 2 + 1, "REG_DWORD");
    shell.RegWrite("HKLM\\Software\\Varnhet\\Zelm Programmer\\Pod Link\\FPGA_BITSTREAM_KEY",
                   "ZELM-SIM-TEST-KEY!", "REG_SZ");
    run("reg add \"HKLM\\Software\\Varnhet\\Zelm Programmer\\Device Operations\" /v SUPERVISORY_KEYS /t REG_BINARY /d 5AC33C /f");
}

// How many Wyvelin.exe processes run; -1 when the listing failed (a process
// that ends while it is listed can fail it). Wine's JScript has no
// Enumerator: the collection's Count tells.
function wyvelinProcesses()
{
    try {
        return new ActiveXObject("WbemScripting.SWbemLocator")
            .ConnectServer(".", "root\\cimv2")
            .ExecQuery("SELECT ProcessId FROM Win32_Process WHERE Name = 'Wyvelin.exe'")
            .Count;
    } catch (error) {
        return -1;
    }
}

// Whether the programmer, released, has ended within a minute: until then it
// holds its port, which a later client of "LPT1" would find in use. (Wine's
// script host cannot sleep, so the wait is a loop on the clock.)
function programmerEnds()
{
    var until = new Date().getTime() + 60000;
    while (new Date().getTime() < until) {
        if (wyvelinProcesses() == 0)
            return true;
    }
    return false;
}

// The image's checksum segment: two bytes, big-endian, at 0x200000.
function imageChecksum(path)
{
    var stream = files.OpenTextFile(path);
    var upper = 0, sum = 0;
    while (!stream.AtEndOfStream) {
        var line = stream.ReadLine().replace(/\s+$/, "");
        if (line.charAt(0) != ":")
            continue;
        var count = parseInt(line.substr(1, 2), 16);
        var address = parseInt(line.substr(3, 4), 16);
        var kind = parseInt(line.substr(7, 2), 16);
        if (kind == 4) {
            upper = parseInt(line.substr(9, 4), 16) * 65536;
        } else if (kind == 0) {
            for (var i = 0; i < count; i++) {
                var at = upper + address + i;
                var value = parseInt(line.substr(9 + 2 * i, 2), 16);
                if (at == 0x200000)
                    sum += value * 256;
                if (at == 0x200001)
                    sum += value;
            }
        }
    }
    stream.Close();
    return sum;
}

var install = shell.RegRead(
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Wyvelin.exe\\Path");
var image = install + "\\Samples\\QM7A104.hex";
simulation(true);
var d = new ActiveXObject("Wyvelin.Document");
check(d.AutoSetPortName("LPT1") === 0, "AutoSetPortName answers the number 0");
check(d.AutoSetDeviceFamily("QM7A") === 0, "AutoSetDeviceFamily");
check(d.AutoSetDevice("QM7A104 4K") === 0, "AutoSetDevice");
check(d.SetHexFilePath(image) === 0, "SetHexFilePath");
check(d.AutoProgram() === 0, "AutoProgram");
check(d.IsBusy() === 1, "IsBusy answers the number 1 when idle");
var sum = d.AutoGetCheckSum();
check(typeof sum == "number", "AutoGetCheckSum is a number (" + typeof sum + ")");
check(sum >= 0 && sum <= 65535, "within 0 to 65535: " + sum);
check(sum == imageChecksum(image), "equal to the image's sum " + imageChecksum(image) + ": " + sum);
d = null;
CollectGarbage();
check(programmerEnds(), "the programmer ends once released");
simulation(false);

if (failures > 0) {
    WScript.Echo(failures + " check(s) failed");
    WScript.Quit(1);
}
WScript.Echo("SCRIPT PASSED");
WScript.Quit(0);
