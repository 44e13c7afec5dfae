// Finding the database files in the install folder and loading them in the
// order the file search gives; kept apart from the readers, which also build
// natively for fuzzing.
#include "DeviceDatabase.h"

#include <windows.h>

std::vector<std::string> DeviceDatabase::FindFiles(const std::string& pattern,
                                                   const std::string& folder)
{
    std::vector<std::string> paths;
    WIN32_FIND_DATAA found{};
    const HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return paths;
    }
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            paths.push_back(folder + "\\" + found.cFileName);
        }
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return paths;
}

HRESULT DeviceDatabase::LoadDatabase(const std::string& installFolder)
{
    problems_.clear();
    familyFiles_.clear(); // a reload's files define their families anew
    if (installFolder.empty()) {
        problems_.push_back(
            "Install folder not found: Wyvelin.exe has no App Paths \"Path\" value");
        return kNoFiles;
    }
    HRESULT last = S_OK;
    const std::string programmersFolder = installFolder + "\\Programmers";
    const auto programmerFiles = FindFiles(programmersFolder + "\\*.dat", programmersFolder);
    if (programmerFiles.empty()) {
        problems_.push_back("No programmer database files found in " + programmersFolder);
        return kNoFiles;
    }
    for (const auto& path : programmerFiles) {
        if (FAILED(last)) {
            break;
        }
        last = LoadProgrammersFile(path);
    }
    // The file system resolves "C:\Prog.\Devices" to the Devices folder of C:\Prog.
    HRESULT result = S_OK;
    const std::string devicesFolder = installFolder + "\\Devices";
    const auto deviceFiles = FindFiles(installFolder + ".\\Devices\\*.dat", devicesFolder);
    if (deviceFiles.empty()) {
        problems_.push_back("No device database files found in " + devicesFolder);
        result = kNoFiles;
    }
    for (const auto& path : deviceFiles) {
        if (FAILED(last)) {
            break;
        }
        last = LoadDevicesFile(path);
    }
    return FAILED(last) ? kLoaderFailed : result;
}
