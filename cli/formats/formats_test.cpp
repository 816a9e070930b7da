/*
 * Exercises the byte and text formats declared in formats.h with GoogleTest, mostly through tables
 * of inputs beside the exact result or refusal expected. Tones made from a seed are wrapped as
 * 24-byte dumps, joined with other bytes and given to the parsers, so a result can be checked by
 * building the same tone again. The same tones go through the JSON and CSV catalogue writers and
 * back, and MIDI files and sequences are built byte by byte to fix their clocks. Tests share only
 * the small builder functions and keep no state between them, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "cli/formats/formats.h"

#include <nlohmann/json.hpp>

namespace xchg {
namespace {

// Gives a different tone for each seed below 128, since the first byte is seed * 7 modulo 128 and
// 7 is odd. Seed 1 starts 7, 20, 33. A test can therefore tell which dump a parsed tone came from.
Tone SampleTone(uint8_t seed) {
  Tone t{};
  // The mask keeps every byte at 0x7F or below, as data bytes inside a System Exclusive message
  // must be; a higher value would make the dump malformed.
  for (int i = 0; i < 16; ++i) t[i] = static_cast<uint8_t>((seed * 7 + i * 13) & 0x7F);
  // The last two bytes are fixed so that tests can look for known switch settings in the written
  // catalogue, whatever the seed.
  t[16] = 0x49;  // 16', pulse, chorus I
  t[17] = 0x19;  // PWM MAN, HPF code 3
  return t;
}

// Builds one message of 24 bytes: 0xF0, 0x41, type, channel, patch, 18 tone bytes, 0xF7. Tests
// that damage a dump by index rely on this layout, with the channel at 3 and the tone from 5 to
// 22.
Bytes Dump(uint8_t type, uint8_t channel, uint8_t patch, uint8_t seed) {
  Bytes m = EncodePatchDump(channel, patch, SampleTone(seed));
  // The encoder takes no type, so the type byte is written over afterwards; this is how the 0x31
  // dumps are made.
  m[2] = type;
  return m;
}

// Concatenates in the order given, so the offset of a part is the sum of the sizes before it. With
// whole dumps the second one starts at 24.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One input for ParseSyx with what the scan must hold. The tones and other messages are only
// counted here; their contents are checked in the tests that follow.
struct SyxCase {
  const char* name;
  Bytes input;
  size_t tones;
  size_t others;
  // Offsets into the input as given, real-time bytes included. The offset is that of the offending
  // byte, of the next 0xF0 or the end of input for a message cut short, and of the message's own
  // 0xF0 for a wrong length.
  std::vector<size_t> malformedAt;
};

TEST(ParseSyx, TableOfInputs) {
  Bytes bank;
  for (int p = 0; p < 128; ++p) {
    Bytes d = Dump(0x30, 0, static_cast<uint8_t>(p), static_cast<uint8_t>(p));
    bank.insert(bank.end(), d.begin(), d.end());
  }
  Bytes junk(1 << 20);
  // A fixed start value makes the junk the same in every run, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition.
  uint32_t state = 12345;
  for (uint8_t& b : junk) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 16);
    if (b == 0xF0) b = 0x00;  // junk with no message start in it
  }
  Bytes truncated = Dump(0x30, 0, 1, 1);
  // Cuts the dump inside its tone bytes. After one whole dump the fault is expected at 24 + 20 =
  // 44, where the input ends; followed directly by another dump it is expected at 20, where the
  // next 0xF0 stands.
  truncated.resize(20);
  Bytes high = Dump(0x30, 0, 2, 2);
  // Index 9 is the fifth tone byte. The fault is reported there, and the whole dump after it must
  // still be read.
  high[9] = 0x85;
  // Ends properly but carries one tone byte instead of 18. No single byte is wrong, so the fault
  // is placed at the message start, offset 0.
  Bytes shortTone = {0xF0, 0x41, 0x30, 0x00, 0x01, 0x10, 0xF7};
  Bytes channel16 = Dump(0x30, 0, 3, 3);
  // 0x10 is the first value past channel 15. It is a legal data byte, so only a check of the
  // channel itself can refuse it.
  channel16[3] = 0x10;
  // Real-time bytes may come anywhere on the wire, inside a dump too.
  Bytes clocked = Dump(0x30, 0, 6, 6);
  // The positions run from high to low because each insertion shifts what lies behind it; this way
  // every number still means an index of the original dump. 23 is just before 0xF7 and 1 just
  // after 0xF0.
  for (size_t at : {23, 16, 5, 1}) clocked.insert(clocked.begin() + static_cast<long>(at), 0xF8);
  // Two clocks already stand before this place, so index 10 falls between tone bytes. These four
  // are other real-time values, put side by side to show that a run of them is passed over too.
  clocked.insert(clocked.begin() + 10, {0xFE, 0xFA, 0xFC, 0xFF});
  Bytes clockedChannel16 = channel16;
  // The two clocks move the bad channel byte from index 3 to 5, which is the offset expected. A
  // parser that counted only the message's own bytes would report 3.
  clockedChannel16.insert(clockedChannel16.begin() + 2, {0xF8, 0xF8});
  const std::vector<SyxCase> cases = {
      {"empty", {}, 0, 0, {}},
      {"bank of 128 patch dumps", bank, 128, 0, {}},
      {"manual and patch dumps, any channel",
       Join({Dump(0x31, 5, 0, 1), Dump(0x30, 15, 127, 2)}), 2, 0, {}},
      {"bytes between messages", Join({{0x00, 0x7F, 0xFE}, Dump(0x30, 0, 0, 1), {0x12, 0xF7}}), 1,
       0, {}},
      {"other makers and Roland messages, parameter change",
       Join({{0xF0, 0x43, 0x10, 0x01, 0xF7},
             {0xF0, 0x41, 0x10, 0x42, 0x12, 0xF7},
             {0xF0, 0x41, 0x32, 0x00, 0x05, 0x40, 0xF7},
             Dump(0x30, 0, 0, 9)}),
       1, 3, {}},
      {"truncated at the end", Join({Dump(0x30, 0, 0, 1), truncated}), 1, 0, {44}},
      {"byte above 0x7F inside", Join({high, Dump(0x30, 0, 4, 4)}), 1, 0, {9}},
      {"message cut by the next F0", Join({truncated, Dump(0x30, 0, 5, 5)}), 1, 0, {20}},
      {"wrong length", shortTone, 0, 0, {0}},
      {"channel above 15", channel16, 0, 0, {3}},
      {"real-time bytes inside a dump", Join({clocked, Dump(0x30, 0, 7, 7)}), 2, 0, {}},
      {"real-time bytes before a bad channel byte", clockedChannel16, 0, 0, {5}},
      {"real-time bytes do not end a message cut short", Join({truncated, {0xF8, 0xFE}}), 0, 0,
       {22}},
      {"1 MiB of junk", junk, 0, 0, {}},
  };
  for (const SyxCase& c : cases) {
    // Adds the case's name to any failure below, which would otherwise show only numbers from
    // somewhere in the table.
    SCOPED_TRACE(c.name);
    SyxScan scan = ParseSyx(c.input.data(), c.input.size());
    EXPECT_EQ(scan.tones.size(), c.tones);
    EXPECT_EQ(scan.otherMessages, c.others);
    std::vector<size_t> at;
    // Only the offsets are compared, so the wording of a malformed message can change without
    // touching the table.
    for (const Malformed& m : scan.malformed) at.push_back(m.offset);
    EXPECT_EQ(at, c.malformedAt);
  }
}

// Checks the values and not just the count: a clock taken for data would shift channel, patch and
// tone, or make the length wrong.
TEST(ParseSyx, RealTimeBytesAreNoPartOfTheTone) {
  Bytes dump = Dump(0x30, 3, 9, 4);
  Bytes clocked;
  for (uint8_t b : dump) {
    clocked.push_back(b);
    // No clock follows 0xF7, so all 23 inserted bytes lie inside the message.
    if (b != 0xF7) clocked.push_back(0xF8);  // a clock after every byte
  }
  SyxScan scan = ParseSyx(clocked.data(), clocked.size());
  // A fatal assertion, because the lines below index the vector and must not run when it is empty.
  ASSERT_EQ(scan.tones.size(), 1u);
  EXPECT_TRUE(scan.malformed.empty());
  EXPECT_EQ(scan.tones[0].channel, 3);
  EXPECT_EQ(scan.tones[0].patch, 9);
  EXPECT_EQ(scan.tones[0].tone, SampleTone(4));
}

TEST(ParseSyx, TakesTypeChannelPatchAndToneBytes) {
  // The two dumps differ in type, channel, patch and tone, so a value carried over from the first
  // to the second would show.
  Bytes in = Join({Dump(0x31, 7, 0x25, 3), Dump(0x30, 2, 100, 4)});
  SyxScan scan = ParseSyx(in.data(), in.size());
  ASSERT_EQ(scan.tones.size(), 2u);
  EXPECT_EQ(scan.tones[0].type, 0x31);
  EXPECT_EQ(scan.tones[0].channel, 7);
  EXPECT_EQ(scan.tones[0].patch, 0x25);
  EXPECT_EQ(scan.tones[0].tone, SampleTone(3));
  // The offset is where the message's 0xF0 stands, here right after the 24 bytes of the first
  // dump.
  EXPECT_EQ(scan.tones[1].offset, 24u);
  EXPECT_EQ(scan.tones[1].tone, SampleTone(4));
}

TEST(Catalogue, JsonRoundTripAndPanelNames) {
  // Position and patch number are separate values: the second entry has position 1 but patch 65.
  std::vector<CataloguePatch> patches = {{0, 0, "Strings", "Slow \"pad\", chorus", SampleTone(1)},
                                         {1, 65, "Bass", "", SampleTone(2)}};
  std::string text = WriteCatalogueJson(patches, "bank.syx");
  EXPECT_NE(text.find("\"VCF FRQ\""), std::string::npos);
  EXPECT_NE(text.find("\"chorus\": \"I\""), std::string::npos);
  // The sample tone holds HPF code 3, and the catalogue shows it as 0, so the written number is
  // the decoded setting and not the stored bits.
  EXPECT_NE(text.find("\"HPF\": 0"), std::string::npos);
  // Patch 0 is A11 and the B patches start at 64, so 65 is the second of them, B12.
  EXPECT_NE(text.find("\"patch\": \"B12\""), std::string::npos);
  std::vector<CatalogueEntry> entries;
  std::string error;
  ASSERT_TRUE(ParseCatalogueJson(text, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  // The quotes inside the text must be escaped on writing and restored on reading, and the comma
  // must survive.
  EXPECT_EQ(entries[0].description, "Slow \"pad\", chorus");
  EXPECT_EQ(entries[1].instrument, "Bass");
  EXPECT_EQ(entries[1].position, 1);
  EXPECT_TRUE(entries[1].hasTone);
  EXPECT_EQ(entries[1].tone, SampleTone(2));
}

// The catalogue is written a patch at a time; it must be what one dump of
// the whole document gives (the library's own reader, nlohmann, is the
// judge), for no patch, one, several, texts that need escapes and bytes
// that are not UTF-8, with and without the bank's name.
TEST(Catalogue, PiecesAreTheWholeDocumentsDump) {
  using json = nlohmann::ordered_json;
  std::vector<CataloguePatch> many;
  // Five patches test the separators between pieces. The numbers 0, 31, 62, 93 and 124 all stay
  // below 128.
  for (int i = 0; i < 5; ++i)
    many.push_back({i, static_cast<uint8_t>(i * 31), "Pad", "n\xC3\xA9 " + std::to_string(i), SampleTone(i)});
  const std::vector<std::vector<CataloguePatch>> cases = {
      {},
      {{0, 0, "Strings", "Slow \"pad\", chorus\\\t\x01", SampleTone(1)}},
      {{7, 127, "\xFF\xFE bad", "", SampleTone(2)}, {8, 0, "", "\xE2\x82", SampleTone(3)}},
      many};
  for (const auto& patches : cases) {
    // The empty name stands for a bank without one, in which case the document has no "syx" key at
    // all.
    for (const std::string syxName : {"bank.syx", "", "b\xC3\xA4nk \"1\".syx"}) {
      // The ordered json type keeps keys in the order they are added. The plain one sorts them by
      // name and could not match the writer's text.
      json list = json::array();
      for (const CataloguePatch& p : patches) {
        json parameters = json::object();
        for (const NamedValue& v : DecodeTone(p.tone)) {
          // Numbers must stay JSON numbers and the rest strings; turning both into text would
          // change the output by its quotes.
          if (v.isNumber) parameters[v.name] = v.number;
          else parameters[v.name] = v.text;
        }
        // Each inner pair starts with a string, so the library builds one object of six keys from
        // the braces, in this order.
        list.push_back({{"position", p.position}, {"patch", PatchName(p.patch)},
                        {"instrument", p.instrument}, {"description", p.description},
                        {"tone", ToneHex(p.tone)}, {"parameters", parameters}});
      }
      json doc = {{"format", "polykeep catalogue"}, {"version", 1}, {"patches", list}};
      // Added last, so the writer must put the name after the patch list.
      if (!syxName.empty()) doc["syx"] = syxName;
      // Indented by two spaces, with non-ASCII characters left as they are. The replace handler
      // turns bytes that are not UTF-8 into U+FFFD, where the default one would throw. The final
      // newline is not part of the library's dump.
      std::string whole = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
      EXPECT_EQ(WriteCatalogueJson(patches, syxName), whole) << patches.size() << " patches, " << syxName;
    }
  }
}

TEST(Catalogue, RefusesWhatIsNotACatalogue) {
  // Goes from texts that are not JSON, through documents of the wrong shape, to entries with one
  // wrong value: a tone of one byte, a tone starting with 0x80, an instrument that is a number and
  // a negative position.
  const char* bad[] = {"", "{", "[1]", "{\"patches\": 3}", "{}",
                       "[{\"tone\": \"00\"}]", "[{\"tone\": \"" "8000000000000000000000000000000000" "00\"}]",
                       "[{\"instrument\": 5}]", "[{\"position\": -1}]"};
  for (const char* text : bad) {
    std::vector<CatalogueEntry> entries;
    std::string error;
    EXPECT_FALSE(ParseCatalogueJson(text, &entries, &error)) << text;
    // A refusal must also say why; the exact words are checked in the next test.
    EXPECT_FALSE(error.empty()) << text;
  }
}

// What a catalogue reads as, by the rules of the document read whole: the
// last of a key given twice counts, keys of nested objects are not the
// entry's, null is no value, the first wrong entry is named (by its place
// among all the list's elements), and anything that is not JSON is refused
// as such before any of that.
TEST(Catalogue, ReadsAsTheWholeDocumentSays) {
  std::string hex = ToneHex(SampleTone(3));
  // Beyond the rules above, the table fixes some limits. Position 1073741824 passes and one more
  // is refused, and 1.0 is not a whole number. An empty tone text counts as no tone. Within an
  // entry a wrong instrument is reported before a wrong tone, even when the tone comes first in
  // the text.
  struct Case {
    std::string text;
    std::string error;       // "" when it reads
    size_t entries;
    std::string instrument;  // of the last entry
    // -1 means that the entry gave no position, or gave null.
    long position;
    bool hasTone;
  } cases[] = {
      {"[]", "", 0, "", -1, false},
      {"{\"patches\": []}", "", 0, "", -1, false},
      {"[{\"instrument\": \"Pad\", \"position\": 4, \"tone\": \"" + hex + "\"}]", "", 1, "Pad", 4, true},
      {"[{\"instrument\": \"Pad\", \"instrument\": \"Bass\"}]", "", 1, "Bass", -1, false},
      {"[{\"instrument\": \"Pad\", \"instrument\": null, \"tone\": null, \"position\": null}]", "", 1, "", -1,
       false},
      {"[{\"x\": {\"instrument\": 5, \"position\": -1}, \"y\": [1, {\"tone\": 2}], \"instrument\": \"Organ\"}]",
       "", 1, "Organ", -1, false},
      {"{\"a\": [{\"instrument\": 5}], \"patches\": [{}, {}], \"b\": {\"patches\": 3}}", "", 2, "", -1, false},
      {"{\"patches\": [1, 2], \"patches\": [{\"position\": 7}]}", "", 1, "", 7, false},
      {"{\"patches\": [{}], \"patches\": 3}", "\"patches\" is not a list", 0, "", -1, false},
      {"{\"patches\": {\"instrument\": \"x\"}}", "\"patches\" is not a list", 0, "", -1, false},
      {"3", "\"patches\" is not a list", 0, "", -1, false},
      {"{\"patch\": []}", "no \"patches\" list", 0, "", -1, false},
      {"[{}, [{\"instrument\": 1}], {\"instrument\": 2}]", "patch 1 is not an object", 0, "", -1, false},
      {"[{}, {\"description\": 1}, 5]", "patch 1: \"description\" is not a text", 0, "", -1, false},
      {"[{\"tone\": \"00\", \"instrument\": false}]", "patch 0: \"instrument\" is not a text", 0, "", -1, false},
      {"[{\"position\": 1.0}]", "patch 0: \"position\" is not a whole number of 0 or more", 0, "", -1, false},
      {"[{\"position\": 1073741825}]", "patch 0: \"position\" is not a whole number of 0 or more", 0, "", -1,
       false},
      {"[{\"position\": 18446744073709551615}]", "patch 0: \"position\" is not a whole number of 0 or more", 0,
       "", -1, false},
      {"[{\"position\": 1073741824, \"tone\": [\"" + hex + "\"]}]", "patch 0: \"tone\" is not a text", 0, "", -1,
       false},
      {"[{\"tone\": \"\"}, {\"tone\": \"0G\"}]", "patch 1: \"tone\" is not 18 bytes of 00-7F as 36 hex digits",
       0, "", -1, false},
      {"[{\"instrument\": 5}] x", "not valid JSON", 0, "", -1, false},
      {"[{\"instrument\": \"\xFF\"}]", "not valid JSON", 0, "", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<CatalogueEntry> entries;
    std::string error;
    bool read = ParseCatalogueJson(c.text, &entries, &error);
    // The expected error doubles as the expected outcome: an empty one means that the text must be
    // read.
    EXPECT_EQ(read, c.error.empty());
    EXPECT_EQ(error, c.error);
    if (!read) continue;
    ASSERT_EQ(entries.size(), c.entries);
    // The checks below use back(), which is undefined on an empty vector, and an empty list is a
    // valid catalogue.
    if (entries.empty()) continue;
    EXPECT_EQ(entries.back().instrument, c.instrument);
    EXPECT_EQ(entries.back().position, c.position);
    EXPECT_EQ(entries.back().hasTone, c.hasTone);
  }
}

TEST(Catalogue, CsvQuotesTexts) {
  std::string csv = WriteCatalogueCsv({{3, 0, "Piano", "a, \"b\"", SampleTone(1)}});
  // The first 40 characters fix the order of the columns and end inside the word "tone".
  EXPECT_EQ(csv.substr(0, 40), "position,patch,instrument,description,to");
  // Rows end in CRLF. Plain fields stay bare, while a field with a comma or quotes is enclosed in
  // quotes and each quote within it is doubled.
  EXPECT_NE(csv.find("\r\n3,A11,Piano,\"a, \"\"b\"\"\","), std::string::npos);
}

// The CSV that export writes, and what a spreadsheet makes of it.
TEST(Catalogue, CsvReadsBackByColumnNames) {
  // The first description holds quotes, a comma and a line end. The CRLF lies inside a quoted
  // field, so it belongs to the text and must not start a new row.
  std::vector<CataloguePatch> patches = {{0, 0, "Strings", "Slow \"pad\", chorus\r\nline two", SampleTone(1)},
                                         {1, 65, "", "", SampleTone(2)}};
  std::vector<CatalogueEntry> entries;
  std::string error;
  ASSERT_TRUE(ParseCatalogueCsv(WriteCatalogueCsv(patches), &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i].position, patches[i].position);
    EXPECT_EQ(entries[i].instrument, patches[i].instrument);
    EXPECT_EQ(entries[i].description, patches[i].description);
    EXPECT_TRUE(entries[i].hasTone);
    EXPECT_EQ(entries[i].tone, patches[i].tone);
  }
  std::string hex = ToneHex(SampleTone(3));
  struct CsvCase {
    const char* name;
    std::string text;
    long position;
    std::string instrument, description;
    bool hasTone;
  };
  // Columns are found by name, ignoring case and blanks around it. A column or field that is not
  // there leaves position -1 or an empty text, and blank lines make no entry. Blanks around a tone
  // are dropped, but those in a description are kept, as in " Warm".
  const std::vector<CsvCase> cases = {
      {"columns moved, others added, LF line ends", "tone,extra,description,instrument\n" + hex +
       ",x,Warm,Pad\n", -1, "Pad", "Warm", true},
      {"a spreadsheet's UTF-8 mark and a blank line", "\xEF\xBB\xBFposition,tone\r\n\r\n7," + hex +
       "\r\n", 7, "", "", true},
      {"a row shorter than the header", "tone,instrument,description\r\n" + hex + "\r\n", -1, "",
       "", true},
      {"a row without its tone", "instrument,tone\nBass,\n", -1, "Bass", "", false},
      {"the last line without its end", "tone,description\n" + hex + ",\"a \"\"b\"\"\"", -1, "",
       "a \"b\"", true},
      {"column names as a person writes them", "Tone, Instrument ,DESCRIPTION\n" + hex + ",Pad,Warm\n", -1,
       "Pad", "Warm", true},
      {"a tone typed between blanks", "instrument,tone,description\nPad, " + hex + " , Warm\n", -1, "Pad",
       " Warm", true},
  };
  for (const CsvCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ParseCatalogueCsv(c.text, &entries, &error)) << error;
    // The vector still holds the entries of the parse before, two of them from the round trip
    // above, so the parser must replace its contents and not append.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].position, c.position);
    EXPECT_EQ(entries[0].instrument, c.instrument);
    EXPECT_EQ(entries[0].description, c.description);
    EXPECT_EQ(entries[0].hasTone, c.hasTone);
    // Without a tone in the row there are no tone bytes worth comparing.
    if (c.hasTone) {
      EXPECT_EQ(entries[0].tone, SampleTone(3));
    }
  }
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"", "no \"tone\" column"},
      {"position,patch,instrument\n1,A11,Pad\n", "no \"tone\" column"},
      {"tone\nzz\n", "line 2: \"tone\" is not 18 bytes"},
      {"tone\n" + hex + "\n" + hex.substr(0, 34) + "80\n", "line 3: \"tone\" is not 18 bytes"},
      {"position,tone\n-1," + hex + "\n", "line 2: \"position\" is not a whole number"},
      {"position,tone\n99999999999," + hex + "\n", "line 2: \"position\" is not a whole number"},
      {"tone,description\n" + hex + ",\"open\n", "line 2: a quoted field does not end"},
      {"\"tone\n", "the header line: a quoted field does not end"},
  };
  for (const auto& [text, why] : refusals) {
    EXPECT_FALSE(ParseCatalogueCsv(text, &entries, &error)) << text;
    // Compares only the start of the message, so each text here may stop before the end of the
    // full wording.
    EXPECT_EQ(error.substr(0, why.size()), why) << text;
  }
}

TEST(Catalogue, EntriesFoundByPositionElseByTone) {
  const Tone a = SampleTone(1), b = SampleTone(2), c = SampleTone(3);
  // The tone is stored even when hasTone is false. The entry with neither position nor tone relies
  // on this: its bytes equal the tone asked for, yet it must not match.
  auto entry = [](long position, bool hasTone, const Tone& tone, const char* text) {
    CatalogueEntry e;
    e.position = position;
    e.hasTone = hasTone;
    e.tone = tone;
    e.description = text;
    return e;
  };
  struct MatchCase {
    const char* name;
    std::vector<CatalogueEntry> entries;
    std::vector<Tone> tones;
    std::vector<std::string> named;  // the description found for each tone, "" none
  };
  // An entry with a position is tried at that position only. In the second case the entry for
  // position 0 holds b, which stands at position 1, and still names nothing. Entries without a
  // position are used up in list order, so three tones b get "b1", "b2" and nothing.
  const std::vector<MatchCase> cases = {
      {"by position, with and without the tone",
       {entry(1, true, b, "two"), entry(0, false, a, "one")}, {a, b}, {"one", "two"}},
      {"a position whose tone differs names nothing", {entry(0, true, b, "x")}, {a, b}, {"", ""}},
      {"no positions: by tone, each entry once, in order",
       {entry(-1, true, b, "b1"), entry(-1, true, a, "a1"), entry(-1, true, b, "b2")},
       {a, b, b, b, c}, {"a1", "b1", "b2", "", ""}},
      {"neither position nor tone names nothing", {entry(-1, false, a, "x")}, {a}, {""}},
      {"positions first, then the tones of the rest",
       {entry(-1, true, a, "by tone"), entry(1, true, b, "by position")}, {a, b}, {"by tone", "by position"}},
  };
  for (const MatchCase& m : cases) {
    SCOPED_TRACE(m.name);
    std::vector<const CatalogueEntry*> found = MatchCatalogue(m.entries, m.tones);
    // One result per tone, in the order of the tones; a null pointer means that no entry was
    // found.
    ASSERT_EQ(found.size(), m.tones.size());
    for (size_t i = 0; i < found.size(); ++i)
      EXPECT_EQ(found[i] ? found[i]->description : "", m.named[i]) << i;
  }
}

TEST(Texts, ControlCharactersShownVisibly) {
  // A control byte becomes ^ and the character 0x40 away, so 0x1B shows as ^[ and 0x7F as ^?.
  // U+0080 to U+009F get M- in front: U+009B is 0x80 + 0x1B, hence M-^[. U+00A0 lies just past
  // that range and is left alone. The string with a NUL needs its explicit length, or it would end
  // there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain Caf\u00e9", "plain Caf\u00e9"},
      {"\x1b]0;title\x07\x1b[2J", "^[]0;title^G^[[2J"},
      {"tab\tline\nnul", "tab^Iline^Jnul"},
      {std::string("a\0b\x7f", 4), "a^@b^?"},
      {"\xc2\x9b" "31m \xc2\x85", "M-^[31m M-^E"},
      {"\xc2\xa0no-break", "\xc2\xa0no-break"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(VisibleText(text), shown);
}

TEST(Texts, Cp437AndUtf8BothWays) {
  const std::string cp437 = "Caf\x82 \x9A\xE1 \xC9\xCD";  // Café Üß ╔═
  const std::string utf8 = "Caf\u00e9 \u00dc\u00df \u2554\u2550";
  EXPECT_EQ(Cp437ToUtf8(cp437), utf8);
  EXPECT_EQ(Utf8ToCp437(utf8), cp437);
  EXPECT_EQ(Utf8ToCp437("plain ASCII"), "plain ASCII");
  // Not in the code page, broken or cut sequences: one '?' each.
  EXPECT_EQ(Utf8ToCp437("\u20ac\xC3(\xE2\x95"), "?" "?(" "??");
}

// Each event follows a timing byte that counts clocks since the one before, and 0xF8 in that place
// adds 240 clocks and lets the timing go on. The measure end makes no event, but its 16 clocks
// count: 255 + 16 + 2 = 273 for the last message, and 3 more for the end.
TEST(Sequence, ReadsTimingRunningStatusMarksAndEnd) {
  // note on at 10, running-status note off at 10+240+5, a measure end, the end.
  const Bytes seq = {0x0A, 0x90, 0x3C, 0x40, 0xF8, 0x05, 0x3C, 0x00,
                     0x10, 0xF9, 0x02, 0xC0, 0x05, 0x03, 0xFC};
  SequenceScan scan = ParseSequence(seq.data(), seq.size());
  EXPECT_TRUE(scan.error.empty()) << scan.error;
  EXPECT_TRUE(scan.complete);
  ASSERT_EQ(scan.events.size(), 3u);
  EXPECT_EQ(scan.events[0].clock, 10u);
  EXPECT_EQ(scan.events[1].clock, 255u);
  // The status byte left out in the input is put back, so each event holds a whole message.
  EXPECT_EQ(scan.events[1].message, (Bytes{0x90, 0x3C, 0x00}));
  EXPECT_EQ(scan.events[2].clock, 273u);
  EXPECT_EQ(scan.endClock, 276u);
}

TEST(Sequence, StopsAtWhatItCannotRead) {
  // The last two inputs stop while a time is still being read or just after it. A sequence is
  // complete only when its end mark is reached, so both flags are checked for each.
  const std::vector<Bytes> bad = {{0x00, 0x3C, 0x40},  // data byte without status
                                  {0x00, 0x90, 0x3C},  // cut short
                                  {0x00, 0xF0, 0x41},  // system message
                                  {0xF0},              // no timing byte
                                  {0x05}};
  for (const Bytes& b : bad) {
    SequenceScan scan = ParseSequence(b.data(), b.size());
    EXPECT_FALSE(scan.error.empty());
    EXPECT_FALSE(scan.complete);
  }
}

TEST(Sequence, NotesBackToTheRecordersFormat) {
  SmfNotes notes;
  // The notes are on channel nibble 3 and are written for channel 2, so 0x93 becomes 0x92 and 0x83
  // becomes 0x82.
  notes.notes = {{0, {0x93, 60, 100}}, {500, {0x83, 60, 64}}};
  notes.endClock = 520;
  Bytes seq = WriteSequence(notes, 2);
  // A gap too long for one timing byte is split: 500 = 240 + 240 + 20, written as 0xF8, 0xF8, 20.
  // The end mark then follows 520 - 500 = 20 clocks later.
  EXPECT_EQ(seq, (Bytes{0x00, 0x92, 60, 100, 0xF8, 0xF8, 20, 0x82, 60, 64, 20, 0xFC}));
  SequenceScan back = ParseSequence(seq.data(), seq.size());
  ASSERT_TRUE(back.complete);
  ASSERT_EQ(back.events.size(), 2u);
  EXPECT_EQ(back.events[1].clock, 500u);
}

TEST(StandardMidiFile, OursReadsBackAtTheSameClocks) {
  const Bytes seq = {0x0A, 0x90, 0x3C, 0x40, 0xF8, 0x05, 0x3C, 0x00, 0x02, 0xFC};
  SequenceScan scan = ParseSequence(seq.data(), seq.size());
  Bytes smf = WriteStandardMidiFile(scan);
  SmfNotes notes;
  std::string error;
  ASSERT_TRUE(ParseStandardMidiFile(smf.data(), smf.size(), &notes, &error)) << error;
  ASSERT_EQ(notes.notes.size(), 2u);
  EXPECT_EQ(notes.notes[0].clock, 10u);
  EXPECT_EQ(notes.notes[1].clock, 255u);
  // The end is kept apart from the last note: 10 + 240 + 5 + 2 = 257.
  EXPECT_EQ(notes.endClock, 257u);
}

// The 14 bytes of the header chunk, numbers with the high byte first. Format and track count are
// given one byte each, so both must stay below 256.
Bytes SmfHeader(int format, int tracks, int division) {
  return Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(format), 0, uint8_t(tracks),
               uint8_t(division >> 8), uint8_t(division)};
}

// A chunk of fewer than 256 bytes; an MTrk unless named otherwise.
Bytes SmfChunk(const Bytes& body, const char* tag = "MTrk") {
  Bytes t = {uint8_t(tag[0]), uint8_t(tag[1]), uint8_t(tag[2]), uint8_t(tag[3]),
             0, 0, 0, uint8_t(body.size())};
  t.insert(t.end(), body.begin(), body.end());
  return t;
}

TEST(StandardMidiFile, RefusesWhatASequenceCannotHold) {
  const auto& header = SmfHeader;
  auto track = [](const Bytes& events) { return SmfChunk(events); };
  Bytes note = {0x00, 0x90, 60, 64, 0x10, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
  // The delta is a variable-length number of seven bits per byte: 0x0F, 0x7F, 0x7F, 0x7F give
  // 33554431 ticks. At one tick per beat and the default half second per beat that is about 194
  // days.
  Bytes huge = {0x8F, 0xFF, 0xFF, 0x7F, 0x90, 60, 64, 0x00, 0xFF, 0x2F, 0x00};
  // A division with its top bit set means SMPTE frames, not ticks per beat. The header that
  // promises a track with none behind it, and the chunk that claims 256 bytes with none following,
  // check counts and lengths against the real size.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"not a file", {'R', 'I', 'F', 'F'}},
      {"type 2", Join({header(2, 1, 96), track(note)})},
      {"SMPTE", Join({header(0, 1, 0xE728), track(note)})},
      {"missing track", header(0, 1, 96)},
      {"track past the end", Join({header(0, 1, 96), Bytes{'M', 'T', 'r', 'k', 0, 0, 1, 0}})},
      {"cut delta", Join({header(0, 1, 96), track({0x81})})},
      {"longer than a day", Join({header(0, 1, 1), track(huge)})},
  };
  for (const auto& [name, bytes] : cases) {
    SmfNotes notes;
    std::string error;
    EXPECT_FALSE(ParseStandardMidiFile(bytes.data(), bytes.size(), &notes, &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  // Notes in one track of a type 1 file beside a tempo track are fine.
  Bytes tempo = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00};
  Bytes type1 = Join({header(1, 2, 96), track(tempo), track(note)});
  SmfNotes notes;
  std::string error;
  ASSERT_TRUE(ParseStandardMidiFile(type1.data(), type1.size(), &notes, &error)) << error;
  // 16 ticks at 96 per beat and 500000 us per beat: 1/12 s, about 17 clocks.
  ASSERT_EQ(notes.notes.size(), 2u);
  // 16 ticks come to 16.67 clocks, so times are rounded to the nearest clock and not cut off.
  EXPECT_EQ(notes.notes[1].clock, 17u);
  // Two hands in two tracks become one line of notes in time; at the same
  // time the earlier track comes first.
  Bytes left = {0x00, 0x90, 48, 64, 0x20, 0x80, 48, 0, 0x00, 0xFF, 0x2F, 0x00};
  Bytes right = {0x10, 0x90, 72, 64, 0x10, 0x80, 72, 0, 0x00, 0xFF, 0x2F, 0x00};
  // The second note of the right hand ends at tick 32, which is 33.33 clocks and gives 33.
  // Rounding each delta by itself would give 17 + 17 = 34, so the sum of ticks has to be
  // converted.
  Bytes hands = Join({header(1, 3, 96), track(tempo), track(left), track(right)});
  ASSERT_TRUE(ParseStandardMidiFile(hands.data(), hands.size(), &notes, &error)) << error;
  std::vector<std::pair<uint64_t, Bytes>> got;
  // Plain pairs can be compared and printed as a whole by GoogleTest. The result is also exactly
  // these four, so the notes left from the file before must have been replaced.
  for (const TimedEvent& e : notes.notes) got.push_back({e.clock, e.message});
  std::vector<std::pair<uint64_t, Bytes>> want = {
      {0, {0x90, 48, 64}}, {17, {0x90, 72, 64}}, {33, {0x80, 48, 0}}, {33, {0x80, 72, 0}}};
  EXPECT_EQ(got, want);
}

// Running status, and what is read but does not become a note: other channel
// messages and System Exclusive are counted, meta events and chunks of other
// kinds are passed over.
TEST(StandardMidiFile, RunningStatusAndWhatIsSkipped) {
  Bytes events = {0x00, 0x90, 60,   64,          // note on
                  0x08, 62,   70,                // another in running status
                  0x00, 0xB0, 7,    100,         // a controller: skipped
                  0x04, 0x80, 60,   0,           // note off
                  0x00, 62,   0,                 // running status again
                  0x00, 0xF0, 2,    0x7E, 0xF7,  // System Exclusive: skipped
                  0x00, 0xF7, 1,    0x05,        // an escape: skipped
                  0x00, 0xFF, 0x01, 1,    'x',   // text
                  0x10, 0xC0, 3,                 // a program change: skipped
                  0x00, 0xFF, 0x2F, 0x00,        // end of track: what follows is not read
                  0x00, 0x3C};
  // The header counts one track although two chunks follow; the chunk of another kind must not use
  // up that count.
  Bytes file = Join({SmfHeader(0, 1, 100), SmfChunk({1, 2, 3}, "XYZW"), SmfChunk(events)});
  SmfNotes notes;
  std::string error;
  ASSERT_TRUE(ParseStandardMidiFile(file.data(), file.size(), &notes, &error)) << error;
  std::vector<std::pair<uint64_t, Bytes>> got;
  for (const TimedEvent& e : notes.notes) got.push_back({e.clock, e.message});
  // 100 ticks a beat at 500000 us a beat: a tick is 1/200 s, one clock.
  std::vector<std::pair<uint64_t, Bytes>> want = {
      {0, {0x90, 60, 64}}, {8, {0x90, 62, 70}}, {12, {0x80, 60, 0}}, {12, {0x80, 62, 0}}};
  EXPECT_EQ(got, want);
  // The controller, the System Exclusive event, the escape and the program change. The text and
  // the end of track are meta events and are not counted.
  EXPECT_EQ(notes.skippedEvents, 4u);
  // Skipped events still move time on: 8 + 4 + 16 = 28, the last 16 being the delta of the program
  // change.
  EXPECT_EQ(notes.endClock, 28u);

  // What a refusal says, with the track counted without the other chunks.
  Bytes note = {0x00, 0x90, 60, 64, 0x00, 0xFF, 0x2F, 0x00};
  const std::vector<std::pair<Bytes, std::string>> refusals = {
      // Running status does not go on past a meta event or System Exclusive.
      {{0x00, 0x90, 60, 64, 0x00, 0xFF, 0x01, 0x00, 0x00, 62, 64},
       "track 2: a data byte without a status byte before it"},
      {{0x00, 0x90, 60, 64, 0x00, 0xF0, 0x00, 0x00, 62, 64},
       "track 2: a data byte without a status byte before it"},
      {{0x00, 0x90, 60}, "track 2: a message is cut short"},
      {{0x00, 0x90, 60, 0x80}, "track 2: a status byte where a data byte belongs"},
      {{0x00, 0xF0, 0x05, 0x01}, "track 2: a System Exclusive event is cut short"},
      {{0x00, 0xFF, 0x51, 0x03, 0x07}, "track 2: a meta event is cut short"},
      {{0x00, 0xF8}, "track 2: a system message cannot stand in a track"},
      {{0x00}, "track 2: an event is missing after its delta time"},
  };
  for (const auto& [second, why] : refusals) {
    // The first track is good and an unknown chunk stands before the second, so the error must
    // name track 2 and not 3.
    Bytes bad = Join({SmfHeader(1, 2, 96), SmfChunk(note), SmfChunk({}, "XYZW"), SmfChunk(second)});
    EXPECT_FALSE(ParseStandardMidiFile(bad.data(), bad.size(), &notes, &error));
    EXPECT_EQ(error, why);
  }
}

// The System Exclusive events of a standard MIDI file, as import reads the
// dumps in a .mid bank: types 0 and 1, among notes in running status, a
// message sent in packets (F0 then F7 events), real-time bytes inside.
TEST(StandardMidiFile, SystemExclusiveEventsAsTheWireHadThem) {
  // Wraps a whole message as one event. Delta and length are written as single bytes, which holds
  // only below 128; a dump gives a length of 23.
  auto sysexEvent = [](uint8_t delta, const Bytes& message) {
    Bytes e = {delta, 0xF0, uint8_t(message.size() - 1)};  // the length counts the bytes after F0
    e.insert(e.end(), message.begin() + 1, message.end());
    return e;
  };
  const Bytes end = {0x00, 0xFF, 0x2F, 0x00};
  Bytes d1 = Dump(0x30, 0, 0, 1), d2 = Dump(0x30, 0, 1, 2), d3 = Dump(0x31, 2, 0, 3);
  Bytes notes = {0x00, 0x90, 60, 64, 0x04, 62, 64, 0x04, 0x80, 60, 0, 0x00, 62, 0};
  Bytes type0 = Join({SmfHeader(0, 1, 96),
                      SmfChunk(Join({notes, sysexEvent(0x10, d1), {0x00, 0xB0, 7, 100},
                                     sysexEvent(0x00, d2), end}))});
  // A dump sent in two packets, with a clock between its bytes.
  Bytes packets = {0x00, 0xF0, 10};
  packets.insert(packets.end(), d3.begin() + 1, d3.begin() + 11);
  packets.insert(packets.end(), {0x05, 0xF7, 14, 0xF8});
  packets.insert(packets.end(), d3.begin() + 11, d3.end());
  Bytes type1 = Join({SmfHeader(1, 3, 96), SmfChunk({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00}),
                      SmfChunk(Join({notes, end})), SmfChunk(Join({sysexEvent(0, d1), packets, end}))});
  // SMPTE timing and type 2 carry dumps as well as any other file.
  Bytes type2 = Join({SmfHeader(2, 1, 0xE728), SmfChunk(Join({sysexEvent(0, d2), end}))});
  struct SysExCase {
    const char* name;
    Bytes file;
    // Counts events and not messages, so the dump in two packets counts twice: three events but
    // two tones in the type 1 file.
    size_t events;
    std::vector<Tone> tones;
  };
  const std::vector<SysExCase> cases = {
      {"type 0 among notes in running status", type0, 2, {SampleTone(1), SampleTone(2)}},
      {"type 1, a dump in packets with a clock inside", type1, 3, {SampleTone(1), SampleTone(3)}},
      {"type 2 timed in SMPTE frames", type2, 1, {SampleTone(2)}},
      {"no System Exclusive", Join({SmfHeader(0, 1, 96), SmfChunk(Join({notes, end}))}), 0, {}},
  };
  for (const SysExCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmfSysEx sysex;
    std::string error;
    ASSERT_TRUE(ReadStandardMidiSysEx(c.file.data(), c.file.size(), &sysex, &error)) << error;
    EXPECT_EQ(sysex.events, c.events);
    // The two vectors run in parallel, one file offset for each byte. This lets a fault found by
    // ParseSyx in the joined bytes be traced back to its place in the file.
    ASSERT_EQ(sysex.fileOffsets.size(), sysex.bytes.size());
    for (size_t i = 0; i < sysex.bytes.size(); ++i)
      ASSERT_EQ(c.file[sysex.fileOffsets[i]], sysex.bytes[i]) << i;
    // The joined bytes are read as an ordinary stream of dumps, which also has to cope with the
    // clock left inside the second packet.
    SyxScan scan = ParseSyx(sysex.bytes.data(), sysex.bytes.size());
    EXPECT_TRUE(scan.malformed.empty());
    std::vector<Tone> got;
    for (const ToneMessage& t : scan.tones) got.push_back(t.tone);
    EXPECT_EQ(got, c.tones);
  }
  // The first dump's 0xF0 stands where the type 0 file has it.
  SmfSysEx sysex;
  std::string error;
  ASSERT_TRUE(ReadStandardMidiSysEx(type0.data(), type0.size(), &sysex, &error));
  // Header, chunk tag and length, the events before it, then one delta byte: 14 + 8 + 14 + 1 = 37.
  EXPECT_EQ(sysex.fileOffsets[0], 14u + 8u + notes.size() + 1u);
  // What cannot be read is refused, with its reason.
  Bytes cut = Join({SmfHeader(0, 1, 96), SmfChunk({0x00, 0xF0, 0x20, 0x41})});
  EXPECT_FALSE(ReadStandardMidiSysEx(cut.data(), cut.size(), &sysex, &error));
  EXPECT_EQ(error, "track 1: a System Exclusive event is cut short");
  // A bare dump starts with 0xF0, so it is refused at the header before any track is looked for.
  EXPECT_FALSE(ReadStandardMidiSysEx(d1.data(), d1.size(), &sysex, &error));
  EXPECT_EQ(error, "not a standard MIDI file (no MThd header)");
}

}  // namespace
}  // namespace xchg
