// A strict JSON reader that hands what it reads to a SAX handler as it
// goes, for catalogues of any size: the library's own parser spends most of
// its time keeping each token's text for its error messages, which a
// catalogue never shows (it says only "not valid JSON").
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace xchg {

using JsonSax = nlohmann::json_sax<nlohmann::ordered_json>;

// Reads `text` as the library's parser does with its defaults (RFC 8259; a
// UTF-8 byte order mark at the start passed over; strings checked to be
// UTF-8; no comments; nothing but blanks after the value, or a NUL byte and
// then anything, as at the end; an integer too
// large for 64 bits read as a float, and a float beyond the double's range
// refused), handing `sax` the same events in the same order. False when the
// text is not such JSON or the handler said stop; the events up to there
// have been handed over.
bool ReadJson(std::string_view text, JsonSax* sax);

}  // namespace xchg
