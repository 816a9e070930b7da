// Where the library lives: the folder that holds the patch file pair
// (DadoZado.dat / .idx) and the sequence file (DadoZado.seq).
//
// The patch file is always opened by its base name alone, as the ISAM layer
// limits the length of a pair's name; so the program works inside the
// library folder, and paths the user typed (files to import, folders for
// backups) are taken relative to the folder the program was started in.
#pragma once

#include <string>

namespace store {

// Makes the library folder the current folder: `option` (from --library)
// when not null, else POLYKEEP_LIBRARY when set and not empty, else the
// current folder. False with a one-line reason when the folder cannot be
// entered. Remembers the folder the program was started in.
bool EnterLibraryFolder(const char* option, std::string* error);

// The library folder as an absolute path (after EnterLibraryFolder).
std::string LibraryFolder();

// A path the user gave, made usable from inside the library folder:
// absolute paths stay as they are, relative ones are taken from the folder
// the program was started in.
std::string CallerPath(const std::string& path);

}  // namespace store
