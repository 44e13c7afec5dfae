// Paths below the Windows folder, and the check that keeps a path read from
// the registry inside the folder it is meant for.
#pragma once

#include <optional>
#include <string>

namespace kelvane {

// The Windows folder, or nothing when it cannot be read.
std::optional<std::string> WindowsFolder();

// True when path, made canonical, lies below folder (also made canonical) and
// ends in extension; case-insensitive, as the file system is.
bool LiesInsideWithExtension(const std::string& path, const std::string& folder,
                             const char* extension);

} // namespace kelvane
