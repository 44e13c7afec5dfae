// LOG_FILE: the file every module and process that runs pods adds the pods'
// log to, one line per entry.
#pragma once

#include <functional>
#include <string>
#include <windows.h>

#include "pod/PodEvent.h"

namespace portkit {

// The file LOG_FILE of the setting's key names, as UTF-8 (read through the
// wide call: a path with letters outside the system code page comes through
// whole); empty when there is none.
std::string ReadLogFileSetting(HKEY key);

// A sink for a pods' log that adds each entry to the file `path` (UTF-8) as
// one line at its end. Several modules and processes add to the file at
// once: each line goes in one append, never cut into another's. The file
// opens at the first entry.
std::function<void(const zelmsim::PodEvent&)> LogFileSink(const std::string& path);

} // namespace portkit
