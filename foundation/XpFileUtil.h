#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "XpResult.h"
#include "XpString.h"

// Probes. Symbolic links are followed, except where said.
bool XpIsDirectory(const XpString& path);
// True when the path exists (a dangling symbolic link counts); isDirectory tells whether it is a
// directory. Names are taken literally: '*' and '?' are ordinary characters on Linux.
bool XpPathExists(const XpString& path, bool* isDirectory = nullptr);
// What a look at a path found. Gone only when the system says the name is not there (ENOENT,
// ENOTDIR) and its parent answers as a folder or as gone itself; any other failure (no search
// permission on the way, EIO, ESTALE, ELOOP...) proves nothing and is kUnknown. A symbolic link
// is kOther only when it leads nowhere: its target (followed through further links) is gone by the
// same rule; a link whose target cannot be looked at is kUnknown.
enum class XpPathProbe { kFolder, kOther, kGone, kUnknown };
XpPathProbe XpProbePath(const XpString& path);
// Tests: every stat, lstat, statx and opendir of a path (UTF-8, no trailing '/') fails with the
// errno the function gives for it, none when it gives 0. Null ends it. The function is asked for
// the path as given and for where it leads once the links on the way are resolved, the last
// component's too for a look that follows it: a fault on a link's target, or on a folder above
// it, answers for every path that reaches there through links.
void XpSetPathFaultForTesting(std::function<int(const std::string& path)> fault);
// Whether a test armed faults; the errno it made a look at the path itself (lstat) fail with, or a
// look that follows a link the path names (stat, opendir); 0 normally.
bool XpPathFaultArmed();
int XpPathFault(const std::string& path);
int XpPathFaultFollowing(const std::string& path);
bool XpIsExistingFile(const XpString& path);
// Some entry of the path's folder is named like the path's base name, with any extension or none.
bool XpBaseNameExists(const XpString& path);
// Hidden means a name beginning with '.' (the Linux convention), for an entry that exists.
bool XpIsHidden(const XpString& path);
// The path itself is a symbolic link (not followed).
bool XpIsSymbolicLink(const XpString& path);
bool XpIsWritableFile(const XpString& path);
bool XpIsDirectoryWritable(const XpString& path);
// Whether the volume holding the path can be reached; answers within about a second even for
// a dead network mount, and never waits for a hanging probe.
bool XpIsVolumeReachable(const XpString& path);
// True when the file system holding the path is FAT (vfat or msdos in the mount table).
bool XpIsFatVolumePath(const XpString& path);
// Platform 2 (the modern family) with the kernel's major and minor version.
XpResult XpGetOsVersion(std::uint32_t* minor, std::uint32_t* platform, std::uint32_t* major);

// The answer to a failed open of a path that did not exist (ENOENT or ENOTDIR): 0x8106 (path not
// found) when a folder on the way is missing, else the given result, as Windows tells the two.
XpResult XpMissingPathResult(const XpString& path, XpResult fileNotFound);

// Changes.
// A name beginning with '.' is already hidden (0); any other existing entry cannot be hidden
// without renaming it (0x8108); a missing one gives 0x8105.
XpResult XpSetHidden(const XpString& path);
XpResult XpCreateNewFile(const XpString& path);
XpResult XpCreateDirectory(const XpString& path);
// Creates every missing folder of an absolute path; 0x810A when the whole path already existed.
XpResult XpCreateDirectories(const XpString& path);
// Creates "00000000.tmp", "00000001.tmp", ... in the folder; the path of the new file or empty.
XpString XpCreateUniqueFile(const XpString& directory);
// Renames within one volume, never replacing an existing target.
XpResult XpMoveFile(const XpString& existingPath, const XpString& newPath);
// Swaps two existing entries (files or folders) of one volume in one step, so that neither name
// is ever empty. 0x8001 where the file system cannot (vfat, older kernels).
XpResult XpExchangePaths(const XpString& first, const XpString& second);
// Renames a file within one volume over an existing file of the new name in one step; a folder
// at the new name is never replaced.
XpResult XpMoveFileReplacing(const XpString& existingPath, const XpString& newPath);
XpResult XpDeleteFile(const XpString& path);
XpResult XpRemoveDirectory(const XpString& path);
// With recursive, deletes everything below the folder and then the folder; symbolic links are
// deleted as links, never followed.
XpResult XpDeleteTree(const XpString& path, bool recursive);
