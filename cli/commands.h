// The library commands of the polykeep executable (polykeep import ...,
// polykeep list ...), beside the interactive program. Each takes the words
// after its name and returns the exit status; each works on the library in
// the current folder (the program has entered the library folder first).
#pragma once

#include <string>
#include <vector>

namespace xchg {

int RunImport(const std::vector<std::string>& args);
int RunExport(const std::vector<std::string>& args);
int RunList(const std::vector<std::string>& args);
int RunBackup(const std::vector<std::string>& args);
int RunRestoreBackup(const std::vector<std::string>& args);
int RunRepair(const std::vector<std::string>& args);
int RunSendBank(const std::vector<std::string>& args);
int RunSeq(const std::vector<std::string>& args);
int RunEdit(const std::vector<std::string>& args);
int RunErase(const std::vector<std::string>& args);
int RunHistory(const std::vector<std::string>& args);
int RunUndo(const std::vector<std::string>& args);
int RunRedo(const std::vector<std::string>& args);
int RunDiff(const std::vector<std::string>& args);
int RunSimilar(const std::vector<std::string>& args);
int RunDuplicates(const std::vector<std::string>& args);
int RunCategorise(const std::vector<std::string>& args);

// The whole command line: a command name runs that command; no command
// (options only) runs the interactive program. --library DIR, anywhere
// before or after the command name, chooses the library folder.
int RunCommandLine(int argc, char** argv);

}  // namespace xchg
