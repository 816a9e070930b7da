// The JSON reader against the library's own parser, the judge: for texts at
// every edge of the grammar (numbers, escapes, surrogates, UTF-8, the byte
// order mark, blanks, nesting, what may follow a value), both accept the
// same texts and hand over the same events.
#include "cli/formats/json_events.h"

#include <gtest/gtest.h>

#include "cli/formats/json_event_log.h"

#include <string>
#include <vector>

namespace xchg {
namespace {

TEST(JsonEvents, ReadsWhatTheLibrarysParserReads) {
  const std::vector<std::string> texts = {
      // Values and containers.
      "null", "true", "false", "\"\"", "[]", "{}", "[[]]", "[{}]", "{\"a\": {}}", "[1, [2, [3]], {\"k\": [null]}]",
      "{\"a\": 1, \"a\": 2}", "{\"\": \"\"}", " \t\r\n[ 1 , 2 ]\n ", "[1 2]", "[1,]", "[,1]", "{\"a\" 1}", "{\"a\":}",
      "{1: 2}", "{\"a\": 1,}", "[", "]", "{", "}", "[1}", "{\"a\": 1]", "", " ", "nul", "nulls", "truex", "True",
      "[true false]", "[1] [2]", "[1]x", "\"a\" \"b\"", "/* c */ 1", "1 // c", "[\x0c]", "[\v1]",
      // Numbers.
      "0", "-0", "1", "-1", "01", "-01", "00", "1.", ".5", "1.5", "-1.5e3", "1e5", "1E+5", "1e-5", "1e", "1e+", "-",
      "+1", "0x10", "1.5.5", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "1e308", "1e309", "-1e309", "1e-400",
      std::string(400, '9'), "0." + std::string(400, '1'), "[-]", "[1e5x]", "1073741824", "1073741825",
      // Strings and escapes.
      "\"a\\\"b\\\\c\\/d\\be\\ff\\ng\\rh\\ti\"", "\"\\x\"", "\"\\\"", "\"abc", "\"\\u0041\\u00e9\\u20AC\"",
      "\"\\u0000\"", "\"\\uD83D\\uDE00\"", "\"\\uD83D\"", "\"\\uD83Dx\"", "\"\\uD83D\\u0041\"", "\"\\uDE00\"",
      "\"\\u12\"", "\"\\u12G4\"", "\"\\uDBFF\\uDFFF\"", "\"tab\there\"", "\"line\nend\"", "\"\x01\"", "\"\x1f\"",
      "\"\x7f\"",
      // UTF-8.
      "\"\xC3\xA9\"", "\"\xE2\x82\xAC\"", "\"\xF0\x9F\x98\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xC2\"",
      "\"\xE0\x9F\xBF\"", "\"\xE0\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"",
      "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\x80\"", "\"\xFF\"", "\"\xE2\x82\"", "\"\xE2\x82x\"", "\xC3\xA9",
      // The byte order mark.
      "\xEF\xBB\xBF[1]", "\xEF\xBB\xBF", "\xEF\xBB[1]", "\xEF[1]", " \xEF\xBB\xBF[1]", "[\xEF\xBB\xBF 1]",
      // A catalogue.
      "{\"patches\": [{\"position\": 0, \"instrument\": \"Pad\", \"description\": \"Tone 0\", \"tone\": \"00\"}]}",
      std::string(3000, '[') + std::string(3000, ']'), std::string(3000, '[') + std::string(2999, ']'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    JsonEventLog theirs, ours;
    bool judged = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &theirs);
    bool read = ReadJson(text, &ours);
    EXPECT_EQ(read, judged);
    if (judged) {
      EXPECT_EQ(ours.events, theirs.events);
    }
  }
  // A NUL byte after the value ends the text, whatever follows; anywhere
  // else it is no JSON.
  for (std::string text : {std::string("[1]\0", 4), std::string("[1]\0x", 5), std::string("[1\0]", 4),
                           std::string("\"a\0\"", 4), std::string("\0", 1), std::string("\0[1]", 4)}) {
    SCOPED_TRACE(text.size());
    JsonEventLog theirs, ours;
    EXPECT_EQ(ReadJson(text, &ours), nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &theirs));
  }
}

}  // namespace
}  // namespace xchg
