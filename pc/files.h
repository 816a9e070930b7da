// The host's files as the program's own file handling needs them: where a
// path's file lies and what it is called, and a folder synced so that the
// names made or changed in it last through a power cut.
#pragma once

#include <string>

namespace pc {

// The folder of a path ("." for a bare name, "/" for a file at the root).
std::string FolderOf(const std::string& path);
// The path's last name (the whole path when it has no folder).
std::string LastName(const std::string& path);
// Syncs a folder; false when it cannot be opened or synced.
bool SyncFolder(const std::string& folder);

}  // namespace pc
