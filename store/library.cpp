/*
 * Moves the process into the library folder and keeps the caller's folder and the library's in two
 * file-level strings. EnterLibraryFolder fills both; until it has run, CallerPath returns relative
 * paths unchanged.
 */
#include "store/library.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace store {

namespace {

std::string g_callerFolder;
std::string g_libraryFolder;

std::string CurrentFolder() {
  // getcwd allocates the buffer itself here, so it must be released with free, not delete.
  std::unique_ptr<char, decltype(&std::free)> path(getcwd(nullptr, 0), &std::free);
  return path ? std::string(path.get()) : std::string();
}

}  // namespace

bool EnterLibraryFolder(const char* option, std::string* error) {
  // Read before chdir; afterwards the user's relative paths would be taken from the library
  // folder.
  g_callerFolder = CurrentFolder();
  const char* folder = option;
  const char* source = "--library";
  if (folder == nullptr) {
    const char* env = std::getenv("POLYKEEP_LIBRARY");
    if (env != nullptr && env[0] != '\0') {
      folder = env;
      source = "POLYKEEP_LIBRARY";
    }
  }
  if (folder != nullptr) {
    // Only an empty option gets here, as an empty variable was skipped above.
    if (folder[0] == '\0') {
      *error = std::string(source) + " names no folder";
      return false;
    }
    if (chdir(folder) != 0) {
      *error = std::string("cannot use the library folder ") + folder + " (" + source +
               "): " + std::strerror(errno);
      return false;
    }
  }
  g_libraryFolder = CurrentFolder();
  if (g_callerFolder.empty()) g_callerFolder = g_libraryFolder;
  return true;
}

std::string LibraryFolder() { return g_libraryFolder.empty() ? CurrentFolder() : g_libraryFolder; }

std::string CallerPath(const std::string& path) {
  if (path.empty() || path[0] == '/' || g_callerFolder.empty()) return path;
  return g_callerFolder + "/" + path;
}

}  // namespace store
