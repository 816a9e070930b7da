/*
 * Turns the program's arguments into one call: a command from a table, a help text, or the
 * interactive program when no command word is given. RunCommandLine first takes out the options
 * that hold for the whole program (library folder and colour), then looks at what is left to
 * choose between the three. The table serves both purposes, finding the function to run and
 * printing the help, so the two cannot name different commands. Help is answered before the
 * library folder is entered, and the folder is entered before a command or the interactive program
 * runs.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/polykeep.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "store/library.h"

namespace xchg {
namespace {

// One row of the table. run gets the words after the command's name and returns the exit status.
// help must end with its own newline, since Help prints nothing after it.
struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>&);
  // Printed after "polykeep "; a synopsis of several lines carries its own line breaks and
  // indentation.
  const char* synopsis;
  const char* help;
};

// The order here is the order of the printed list. A new row is enough for a command to be found,
// listed and explained. "help" has no row, because RunCommandLine answers it before searching the
// table.
const Command kCommands[] = {
    {"import", RunImport, "import FILE... [--instrument TEXT] [--description TEXT]",
     "Takes every Juno-106 tone (patch dumps and manual settings, any channel)\n"
     "from .syx files and the System Exclusive events of standard MIDI files\n"
     "(.mid, types 0 and 1), and the patches of .json and .csv catalogues\n"
     "written by export, into the library; FILE - is the standard input.\n"
     "Tones already on file are counted, not added again; other messages are\n"
     "counted and skipped; broken ones are reported with the file and byte\n"
     "offset. A catalogue beside a .syx (bank.json or bank.csv beside bank.syx)\n"
     "names its tones, by position or else by tone. --instrument and\n"
     "--description name them instead; %n stands for the running number, %p for\n"
     "the patch (A11). Without either, tones are filed as \"Imported\", described\n"
     "by patch and file. Texts that do not fit their field (10 and 60\n"
     "characters), control characters and characters outside code page 437 are\n"
     "changed as stored, and counted in the summary. It says how many of the\n"
     "tones it stored are near patches already on file.\n"
     "Exit status 1 when a message was malformed (the good ones are imported)\n"
     "or a file holds nothing to import.\n"},
    {"export", RunExport,
     "export [--instrument NAME | --search TEXT]\n"
     "                [--format syx|json|csv] [--channel N] [-o FILE.syx]\n"
     "                [--catalogue FILE] [--force]",
     "Writes the chosen patches (all by default) as patch dumps to a .syx file\n"
     "(default DadoZado-export.syx; -o - the standard output), in instrument\n"
     "order, to the memories A11, A12, ... B88 and on from A11 again, on\n"
     "channel N (1-16, default 1), and a catalogue beside it: FILE.json (the\n"
     "default format) or FILE.csv, one entry per patch with its instrument,\n"
     "description, tone bytes and parameters; --catalogue names it elsewhere\n"
     "(with -o - or a device such as /dev/null, it is written only when\n"
     "named). A file that is there already is replaced only when the command\n"
     "line names it, or with --force.\n"},
    {"list", RunList, "list [--instrument NAME] [--search TEXT] [--json]",
     "Shows the library in instrument order, one patch a line: instrument,\n"
     "description and a digest of the tone. --search looks for the text in\n"
     "descriptions and instruments, in any letter case.\n"},
    {"similar", RunSimilar, "similar TONE | --search TEXT [-n N] [--json]",
     "Shows the N patches (default 10) whose tones sound nearest TONE, nearest\n"
     "first, each with its distance in steps (the tone itself left out). TONE\n"
     "is 36 hex digits, or FILE.syx:N for the N-th tone of a .syx file\n"
     "(FILE.syx: its first); --search takes the first patch that holds TEXT.\n"
     "The README says how the steps are counted.\n"},
    {"duplicates", RunDuplicates, "duplicates [--within D] [--json]",
     "Shows the groups of near-duplicates in the library: patches within D\n"
     "steps of one another (default 4, at most 8), chains of them joined into\n"
     "one group, each patch with its distance from the group's first.\n"},
    {"categorise", RunCategorise, "categorise [--apply] [--json]",
     "Suggests an instrument for every patch without one (none, \"Bulk save\"\n"
     "or \"Imported\") from the instruments of its nearest patches that have\n"
     "one, with the share of their votes as its confidence. --apply files the\n"
     "patches under the suggestions.\n"},
    {"backup", RunBackup, "backup [DIR]",
     "Copies the library into a new folder DadoZado-DATE-TIME in DIR (default:\n"
     "the library folder), while no call of another program is changing it, so\n"
     "it works while Polykeep runs, and checks the copy as isamcheck does. The\n"
     "folder is a library of its own: polykeep --library FOLDER list.\n"},
    {"restore-backup", RunRestoreBackup, "restore-backup BACKUP [--yes]",
     "Puts a backup (its folder, or one of its files) in place of the library,\n"
     "after checking it and asking (--yes: without asking). The library it\n"
     "replaces is kept in a folder DadoZado-replaced-DATE-TIME. A library that\n"
     "another program has open is left alone. The restore is a step of the\n"
     "library's history: polykeep undo (or U in the program) takes it back.\n"},
    {"repair", RunRepair, "repair [--yes]",
     "Checks the library as isamcheck does; a damaged one is rebuilt, after\n"
     "asking (--yes: without asking), from the records its data file still\n"
     "holds, journal included. The damaged files are kept in a folder\n"
     "DadoZado-damaged-DATE-TIME. A library that another program has open is\n"
     "left alone.\n"},
    {"send-bank", RunSendBank, "send-bank FILE.syx | --instrument NAME [--channel N]",
     "Guides you through writing up to 128 tones into the Juno-106's memories,\n"
     "over POLYKEEP_MIDI as the program reaches the instrument: each tone is\n"
     "sent with the memory it belongs in; hold WRITE and press that memory's\n"
     "button, then press the button again: the Juno sends the memory's tone and\n"
     "the write is confirmed. Keys: s skip, r send again, q quit. Exit status 1\n"
     "when the instrument cannot be reached or does not answer for two minutes,\n"
     "a tone was written into another memory, or the guide was quit early.\n"},
    {"diff", RunDiff, "diff TONE TONE [--json]",
     "Shows where two tones differ: each slider and switch that differs, by its\n"
     "name on the front panel, with both values as the panel shows them. A TONE\n"
     "is 36 hexadecimal digits (the 18 bytes), FILE.syx:N (the Nth tone of a\n"
     "file; FILE.syx alone when it holds one), or --search TEXT (the one patch\n"
     "of the library whose description or instrument holds the text).\n"
     "--json for scripts.\n"},
    {"seq", RunSeq,
     "seq export [-o FILE.mid] [--force]\n"
     "       | seq import FILE.mid [--channel N] [--replace]",
     "export writes the recorded sequence DadoZado.seq as a type 0 standard MIDI\n"
     "file (default DadoZado.mid, replaced only when named or with --force;\n"
     "-o - the standard output) at the recording's timebase and tempo.\n"
     "import makes DadoZado.seq from the notes of a standard MIDI file (FILE -\n"
     "the standard input), all on channel N (default 1), the notes of all\n"
     "tracks merged; other events are left out. An existing sequence is\n"
     "replaced only with --replace.\n"},
    {"edit", RunEdit,
     "edit TONE | --search TEXT [--all]\n"
     "                [--instrument NAME] [--description TEXT]",
     "Gives a stored patch another instrument or description. TONE is its 18\n"
     "tone bytes as 36 hex digits (polykeep list --json shows them); --search\n"
     "chooses by a text in descriptions and instruments, and more than one\n"
     "patch found is changed only with --all. Works while Polykeep runs.\n"},
    {"erase", RunErase, "erase TONE | --search TEXT [--all]",
     "Takes a stored patch out of the library, chosen as for edit.\n"},
    {"history", RunHistory, "history [--json] [-n N]",
     "Lists the changes to the library, newest first, each with its number:\n"
     "saves, resaves, erases, bulk saves and imports (one step each), recorded\n"
     "sequences. Steps taken back are marked (undone); redo does them again.\n"
     "-n N shows the newest N. The last 10000 steps are kept\n"
     "(POLYKEEP_HISTORY_STEPS sets another number).\n"},
    {"undo", RunUndo, "undo [N]",
     "Takes back the newest step of the history, or every step back to step N\n"
     "(its number in polykeep history), as U does in the program. A step whose\n"
     "patches were changed since by another program is refused and nothing\n"
     "changes.\n"},
    {"redo", RunRedo, "redo",
     "Does the oldest step taken back again, as Y does in the program. A new\n"
     "change after an undo drops the steps that could be done again.\n"},
};

// Names must match exactly, letter case included. The pointer leads into the static table, so it
// stays good for the whole run; nullptr means no such command.
const Command* Find(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

void PrintCommands(std::FILE* out) {
  std::fputs(
      "\nCommands on the library, from the shell (polykeep help COMMAND for more):\n", out);
  for (const Command& c : kCommands) std::fprintf(out, "  polykeep %s\n", c.synopsis);
  std::fputs(
      "\nEvery command and the program take --library DIR (or POLYKEEP_LIBRARY):\n"
      "the folder that holds the library, DadoZado.dat/.idx and DadoZado.seq\n"
      "(default: the current folder), and --color=never|auto|always (auto: colours\n"
      "on a terminal unless NO_COLOR is set; NO_COLOR also draws the panel\n"
      "without colours).\n",
      out);
}

// Without a name, gives the general help and the command list; with one, that command's row. More
// than one name is a usage error, even when the first is known.
int Help(const std::vector<std::string>& args) {
  if (args.empty()) {
    // RunPolykeep takes an argv of writable strings, so the words are local arrays rather than
    // literals. The closing nullptr is not counted: argc is 2 for three elements.
    char name[] = "polykeep", help[] = "--help";
    char* argv[] = {name, help, nullptr};
    app::RunPolykeep(2, argv);
    PrintCommands(stdout);
    return kExitOk;
  }
  // help help: the help is its own help.
  if (args.size() == 1 && args[0] == "help") return Help({});
  const Command* c = Find(args[0]);
  if (c == nullptr || args.size() > 1) {
    Complain("help: no command '" + args[0] + "' (polykeep --help lists them)");
    return kExitUsage;
  }
  // The texts go in as arguments, never as the format: the help of import holds %n and %p, which
  // printf would otherwise act on.
  std::printf("usage: polykeep %s\n\n%s", c->synopsis, c->help);
  return kExitOk;
}

}  // namespace

// Works in two passes: the loop takes out the program-wide options, then the remaining words
// decide what runs. Bad usage returns kExitUsage before any folder is entered; otherwise the
// status is that of whatever was run.
int RunCommandLine(int argc, char** argv) {
  std::vector<std::string> words;
  // Null means that no folder was given on the command line. When set, it points into
  // libraryValue, so it is taken afresh after each assignment; the last --library given wins.
  const char* library = nullptr;
  std::string libraryValue;
  // --library is taken wherever it stands; everything else stays in order.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--library") == 0) {
      // The next word is the folder whatever it looks like, even if it begins with a dash.
      if (i + 1 >= argc) {
        Complain("--library needs a folder");
        return kExitUsage;
      }
      libraryValue = argv[++i];
      library = libraryValue.c_str();
      continue;
    }
    // --color likewise; for the interactive program "never" is NO_COLOR.
    if (std::strncmp(argv[i], "--color", 7) == 0 || std::strncmp(argv[i], "--colour", 8) == 0) {
      // The prefix test above also lets through longer words, so the name before the = is compared
      // in full: --colorful goes back among the words. --color=never splits into --color and
      // never, while --color alone means always. A value must be joined by =, as the next word is
      // not taken for one.
      std::string arg = argv[i];
      size_t eq = arg.find('=');
      std::string value = eq == std::string::npos ? "always" : arg.substr(eq + 1);
      std::string name = arg.substr(0, eq);
      if (name != "--color" && name != "--colour") {
        words.push_back(argv[i]);
        continue;
      }
      // The environment is changed along with the choice so that both agree: never overwrites
      // NO_COLOR, and always removes one inherited from the shell. auto leaves the variable alone,
      // so that it still counts.
      if (value == "never") {
        SetColourChoice(ColourChoice::kNever);
        setenv("NO_COLOR", "1", 1);
      } else if (value == "always") {
        SetColourChoice(ColourChoice::kAlways);
        unsetenv("NO_COLOR");
      } else if (value == "auto") {
        SetColourChoice(ColourChoice::kAuto);
      } else {
        Complain("--color is never, auto or always");
        return kExitUsage;
      }
      continue;
    }
    if (std::strncmp(argv[i], "--library=", 10) == 0) {
      libraryValue = argv[i] + 10;
      library = libraryValue.c_str();
      continue;
    }
    words.push_back(argv[i]);
  }
  // Counts the leading words that look like options. A lone "-" is not one and ends the count.
  // With no words at all the count equals the size, 0, which also leads to the interactive
  // program.
  size_t first = 0;
  while (first < words.size() && words[first].size() > 1 && words[first][0] == '-') ++first;
  std::string error;

  if (first == words.size()) {
    // Options only: the interactive program (which reads them itself).
    for (const std::string& w : words)
      if (w == "--help" || w == "-h") return Help({});
    if (!store::EnterLibraryFolder(library, &error)) {
      Complain(error);
      return 1;
    }
    // Rebuilds an argv without the options taken out above. The pointers lead into the strings of
    // words, which must stay unchanged during the call. For two words, rest has four elements with
    // the nullptr, and argc is 3.
    std::vector<char*> rest{argv[0]};
    for (std::string& w : words) rest.push_back(w.data());
    rest.push_back(nullptr);
    return app::RunPolykeep(static_cast<int>(rest.size() - 1), rest.data());
  }
  // A command word does exist at words[first] here, since the case of options alone has returned
  // above.
  if (first != 0) {
    Complain("options before the command " + words[first] + ": " + words[0] +
             " (try polykeep --help)");
    return kExitUsage;
  }
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (words[0] == "help") return Help(args);
  const Command* c = Find(words[0]);
  if (c == nullptr) {
    Complain("no command '" + words[0] + "' (polykeep --help lists them)");
    return kExitUsage;
  }
  // Asking for help wins wherever it stands among the arguments, even where an option's value
  // would be. The name was found above, so Help will find it too.
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return Help({words[0]});
  // From here on the library folder is entered, which is why a command such as diff passes its
  // file names through store::CallerPath before reading them.
  if (!store::EnterLibraryFolder(library, &error)) {
    Complain(error);
    return kExitFailed;
  }
  // Must come before run, as the commands open the library themselves and would otherwise wait
  // with the usual limit.
  TakeLockWaitForTests();
  return c->run(args);
}

}  // namespace xchg
