// A SAX handler that writes down every event, values as they came: the
// JSON reader's test and fuzz target compare its list with the one the
// library's own parser hands over for the same text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/formats/json_events.h"

namespace xchg {

class JsonEventLog : public JsonSax {
 public:
  std::vector<std::string> events;
  bool null() override { return Add("null"); }
  bool boolean(bool v) override { return Add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Add("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add("unsigned " + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    char text[40];
    std::snprintf(text, sizeof text, "float %.17g", v);
    return Add(text);
  }
  bool string(string_t& v) override { return Add("string " + v); }
  bool binary(binary_t&) override { return Add("binary"); }
  bool start_object(std::size_t) override { return Add("{"); }
  bool key(string_t& v) override { return Add("key " + v); }
  bool end_object() override { return Add("}"); }
  bool start_array(std::size_t) override { return Add("["); }
  bool end_array() override { return Add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Add(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
};

}  // namespace xchg
