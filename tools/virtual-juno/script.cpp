/*
 * Turns one line of text into at most one action on the instrument. The line is split at white
 * space, its first word picks a branch, and the branch checks the number of words and then their
 * values before it calls the instrument, so a line that ends in kError has changed nothing. Pauses
 * and printed text go out through the caller's functions, and quitting is only reported, which
 * leaves the loop over lines, and what to do after an error, to the caller.
 */
#include "tools/virtual-juno/script.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace vj {
namespace {

// A whole number in decimal or 0x hexadecimal, within [low, high].
bool Number(const std::string& text, long low, long high, long* value) {
  // strtol reads an empty text as 0 with nothing left over, which would pass the checks below
  // wherever 0 is in range.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  // Base 0 lets the prefix decide: 64 and 0x40 both give 64.
  long v = std::strtol(text.c_str(), &end, 0);
  // Text left after the digits, as in "12x", is refused as a whole. *value is written only on
  // success.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace

const char* ScriptHelp() {
  // This text and the branches of RunLine are separate lists, so a new command needs an entry in
  // both.
  return "  select A11          press a patch button (group A/B, bank 1-8, number 1-8)\n"
         "  manual              press Manual\n"
         "  write A11           hold WRITE and press a patch button: the panel's tone\n"
         "                      goes into that memory\n"
         "  param N V           move slider N (0-15) to V (0-127), or set switch byte\n"
         "                      16 or 17 whole; V may be written 0x..\n"
         "  switch I|II|III     set the MIDI function switch\n"
         "  channel N           set the MIDI channel (1-16)\n"
         "  noteon N V          play note N (0-127) with velocity V (1-127)\n"
         "  noteoff N           release note N\n"
         "  clock on|off        merge a MIDI clock into what is sent: a clock byte\n"
         "                      (0xF8) inside every message, as MIDI allows\n"
         "  wait MS             pause for MS milliseconds\n"
         "  tone                print the panel's tone: its 18 bytes in hexadecimal\n"
         "  quit                end\n"
         "  blank lines and lines starting with # are ignored\n";
}

LineResult RunLine(Instrument& instrument, const std::string& line, std::string* error,
                   const std::function<void(int)>& sleep_ms) {
  // With this form `tone` still succeeds, but its text is dropped.
  return RunLine(instrument, line, error, sleep_ms, [](const std::string&) {});
}

LineResult RunLine(Instrument& instrument, const std::string& line, std::string* error,
                   const std::function<void(int)>& sleep_ms,
                   const std::function<void(const std::string&)>& say) {
  std::istringstream in(line);
  std::vector<std::string> words;
  // Extraction skips any run of white space, including the carriage return that ends a line of a
  // DOS text file.
  for (std::string w; in >> w;) words.push_back(w);
  // The empty test must come first, since words[0] does not exist on a blank line. A # counts only
  // at the start of the first word; later in a line it is an ordinary argument.
  if (words.empty() || words[0][0] == '#') return LineResult::kDone;
  std::string command = words[0];
  // Only the command word is lowered here; arguments keep their case, so "CLOCK on" works and
  // "clock ON" does not. The cast is needed because tolower is undefined for negative char values.
  for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto want = [&](size_t count, const char* usage) {
    // The count leaves out the command itself: want(1, ...) needs exactly two words, and extra
    // words are an error too.
    if (words.size() == count + 1) return true;
    *error = std::string("usage: ") + usage;
    return false;
  };
  long a = 0, b = 0;
  if (command == "select") {
    if (!want(1, "select A11")) return LineResult::kError;
    int patch;
    if (!ParsePatchName(words[1], &patch)) {
      *error = "no patch \"" + words[1] + "\" (A11 to B88)";
      return LineResult::kError;
    }
    instrument.Select(patch);
  } else if (command == "write") {
    if (!want(1, "write A11")) return LineResult::kError;
    int patch;
    if (!ParsePatchName(words[1], &patch)) {
      *error = "no patch \"" + words[1] + "\" (A11 to B88)";
      return LineResult::kError;
    }
    instrument.Write(patch);
  } else if (command == "manual") {
    if (!want(0, "manual")) return LineResult::kError;
    instrument.Manual();
  } else if (command == "param") {
    if (!want(2, "param N V")) return LineResult::kError;
    // 0 to 15 are sliders, 16 and 17 the two switch bytes.
    if (!Number(words[1], 0, 17, &a)) {
      *error = "no parameter \"" + words[1] + "\" (0 to 17)";
      return LineResult::kError;
    }
    if (!Number(words[2], 0, 127, &b)) {
      *error = "bad value \"" + words[2] + "\" (0 to 127)";
      return LineResult::kError;
    }
    instrument.MoveControl(static_cast<int>(a), static_cast<int>(b));
  } else if (command == "switch") {
    if (!want(1, "switch I|II|III")) return LineResult::kError;
    std::string s = words[1];
    // Raising the case lets "ii" match as well as "II"; the digits 1 to 3 pass through unchanged.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s == "I" || s == "1")
      instrument.SetFunction(Function::kI);
    else if (s == "II" || s == "2")
      instrument.SetFunction(Function::kII);
    else if (s == "III" || s == "3")
      instrument.SetFunction(Function::kIII);
    else {
      *error = "no function switch position \"" + words[1] + "\" (I, II or III)";
      return LineResult::kError;
    }
  } else if (command == "channel") {
    if (!want(1, "channel N")) return LineResult::kError;
    if (!Number(words[1], 1, 16, &a)) {
      *error = "no channel \"" + words[1] + "\" (1 to 16)";
      return LineResult::kError;
    }
    // People count channels from 1, the instrument from 0: "channel 16" sets 15.
    instrument.SetChannel(static_cast<int>(a) - 1);
  } else if (command == "noteon") {
    if (!want(2, "noteon N V")) return LineResult::kError;
    // Velocity 0 is refused because MIDI reads a note-on with velocity 0 as a release.
    if (!Number(words[1], 0, 127, &a) || !Number(words[2], 1, 127, &b)) {
      *error = "note 0 to 127 and velocity 1 to 127 expected";
      return LineResult::kError;
    }
    instrument.NoteOn(static_cast<int>(a), static_cast<int>(b));
  } else if (command == "noteoff") {
    if (!want(1, "noteoff N")) return LineResult::kError;
    if (!Number(words[1], 0, 127, &a)) {
      *error = "note 0 to 127 expected";
      return LineResult::kError;
    }
    instrument.NoteOff(static_cast<int>(a));
  } else if (command == "clock") {
    if (!want(1, "clock on|off")) return LineResult::kError;
    if (words[1] != "on" && words[1] != "off") {
      *error = "clock on or clock off";
      return LineResult::kError;
    }
    instrument.SetClockMerged(words[1] == "on");
  } else if (command == "wait") {
    if (!want(1, "wait MS")) return LineResult::kError;
    // The upper limit is one hour, which also fits the int that sleep_ms takes.
    if (!Number(words[1], 0, 3600000, &a)) {
      *error = "milliseconds 0 to 3600000 expected";
      return LineResult::kError;
    }
    sleep_ms(static_cast<int>(a));
  } else if (command == "tone") {
    if (!want(0, "tone")) return LineResult::kError;
    // Show hands back a copy, so the text is built from one snapshot of the tone.
    Instrument::Panel panel = instrument.Show();
    say("tone " + Hex(panel.tone.data(), panel.tone.size()));
  } else if (command == "quit") {
    // The instrument is left alone; the caller must stop reading lines.
    return LineResult::kQuit;
  } else {
    *error = "unknown command \"" + words[0] + "\"";
    return LineResult::kError;
  }
  return LineResult::kDone;
}

}  // namespace vj
