// Where a peer's path may land: sanitising, confinement to the save folder, and the files of
// this program that are never overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace drovelin {

// Replaces each of < > : " | ? * with "_"; a ":" can then name neither a drive nor a stream.
std::string sanitizeWindowsPath(const std::string& path);

// The naming rules of the system a path is placed on. Windows silently drops trailing dots and
// spaces from every name (so "..  " climbs a level) and opens a device for names like "NUL" or
// "com1.txt" in any folder; elsewhere those are ordinary names and stay as sent.
enum class PathRules { kPosix, kWindows };
inline constexpr PathRules kLocalPathRules =
    platform::kIsWindows ? PathRules::kWindows : PathRules::kPosix;

// sanitizeWindowsPath, then backslashes act as separators and empty, "." and ".." parts are
// dropped: the result is relative and never climbs out of the folder it is joined to. Under
// Windows rules each part first loses its trailing dots and spaces, and a device name gets a
// "_" in front ("nul.txt" -> "_nul.txt").
std::string sanitizePath(const std::string& path, PathRules rules = kLocalPathRules);
// Whether Windows takes the name of one folder entry for a device (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0-9, LPT0-9, any case, with or without an extension).
bool isWindowsDeviceName(const std::string& name);

// The final path of a peer's path under the absolute save folder. Refuses a path that
// sanitises to nothing (it would name the save folder itself) and one that escapes the folder.
Result<std::string> FinalPathFor(const std::string& output_path, const std::string& peer_path);
inline constexpr const char* kPartialSuffix = ".partial";

// Where a streamed file is written until its check passed: the final path plus ".partial", or,
// when that name would exceed the file system's name limit, a short name beside it made of the
// name's start and a hash of the whole name. The same final path always gives the same name, so
// a later session finds the partial file again.
std::string PartialPathFor(const std::string& final_path);
// A fresh temporary name beside the final path for one batch file; `token` tells apart the
// writers that may be writing the same final path at once.
std::string BatchTempPathFor(const std::string& final_path, uint64_t token);

using ProtectedSet = std::unordered_set<std::string>;
// The running executable and the config files beside it, lower-cased absolute paths in normal form;
// empty when the executable cannot be found.
ProtectedSet buildProtectedFiles();
bool isProtectedFile(const ProtectedSet& set, const std::string& path);

// Where data of a protected file goes.
inline constexpr const char* kDiscardDevice = platform::kNullDevice;

}  // namespace drovelin
