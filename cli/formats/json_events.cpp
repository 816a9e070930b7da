#include "cli/formats/json_events.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace xchg {
namespace {

class Reader {
 public:
  Reader(std::string_view text, JsonSax* sax)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), sax_(sax) {}

  bool Read() {
    // A byte order mark only at the very start, and only a whole one.
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    // Containers open around the next value: true for an object.
    std::vector<bool> open;
    for (;;) {
      // A value.
      Blanks();
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        bool object = c == '{';
        if (!(object ? sax_->start_object(std::size_t(-1)) : sax_->start_array(std::size_t(-1))))
          return false;
        Blanks();
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          if (!(object ? sax_->end_object() : sax_->end_array())) return false;
        } else {
          open.push_back(object);
          if (object && !Key()) return false;
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // What follows a value: the next one in its container, or the
      // container's end (then what follows that).
      for (;;) {
        Blanks();
        // After the value only its end, where a NUL byte ends the text too.
        if (open.empty()) return p_ == end_ || *p_ == 0;
        if (p_ == end_) return false;
        bool object = open.back();
        c = *p_++;
        if (c == ',') {
          if (object && !Key()) return false;
          break;
        }
        if (c != (object ? '}' : ']')) return false;
        open.pop_back();
        if (!(object ? sax_->end_object() : sax_->end_array())) return false;
      }
    }
  }

 private:
  void Blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A key and its colon, before the value.
  bool Key() {
    Blanks();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    std::string key;
    if (!String(&key) || !sax_->key(key)) return false;
    Blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool Scalar() {
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      std::string text;
      return String(&text) && sax_->string(text);
    }
    if (c == 't') return Literal("true") && sax_->boolean(true);
    if (c == 'f') return Literal("false") && sax_->boolean(false);
    if (c == 'n') return Literal("null") && sax_->null();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    return false;
  }

  static bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool Number() {
    const unsigned char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    if (*p_ == '0')
      ++p_;  // no digits after a leading zero: "01" is a zero and then a stray 1
    else
      while (p_ < end_ && Digit(*p_)) ++p_;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    std::string token(reinterpret_cast<const char*>(start), size_t(p_ - start));
    if (integer) {
      errno = 0;
      if (negative) {
        long long v = std::strtoll(token.c_str(), nullptr, 10);
        if (errno == 0) return sax_->number_integer(v);
      } else {
        unsigned long long v = std::strtoull(token.c_str(), nullptr, 10);
        if (errno == 0) return sax_->number_unsigned(v);
      }
    }
    // A float, or an integer beyond 64 bits; the text has a '.' for its
    // decimal point whatever the locale's, as the grammar above took it.
    double v = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(v)) return false;
    return sax_->number_float(v, token);
  }

  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char c = *p_++;
      int d = Digit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  static void PutUtf8(std::string* out, unsigned long u) {
    if (u < 0x80) {
      *out += char(u);
    } else if (u < 0x800) {
      *out += char(0xC0 | (u >> 6));
      *out += char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      *out += char(0xE0 | (u >> 12));
      *out += char(0x80 | ((u >> 6) & 0x3F));
      *out += char(0x80 | (u & 0x3F));
    } else {
      *out += char(0xF0 | (u >> 18));
      *out += char(0x80 | ((u >> 12) & 0x3F));
      *out += char(0x80 | ((u >> 6) & 0x3F));
      *out += char(0x80 | (u & 0x3F));
    }
  }

  // The bytes after a UTF-8 lead byte that the string's text needs (RFC
  // 3629: no overlong forms, no surrogates, nothing past U+10FFFF), checked;
  // the sequence's length, or 0 when it is not one.
  size_t Utf8Length(const unsigned char* s) const {
    unsigned char c = *s;
    size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (size_t(end_ - s) < n) return 0;
    if (s[1] < low || s[1] > high) return 0;
    for (size_t i = 2; i < n; ++i)
      if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    return n;
  }

  // The rest of a string after its opening quote.
  bool String(std::string* out) {
    for (;;) {
      const unsigned char* run = p_;
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out->append(reinterpret_cast<const char*>(run), size_t(p_ - run));
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = Utf8Length(p_);
        if (n == 0) return false;
        out->append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      // An escape.
      ++p_;
      if (p_ == end_) return false;
      c = *p_++;
      switch (c) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          int u = Hex4();
          if (u < 0) return false;
          unsigned long code = static_cast<unsigned long>(u);
          if (u >= 0xD800 && u <= 0xDBFF) {
            // Only as the first of a pair.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int second = Hex4();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + static_cast<unsigned long>(second - 0xDC00);
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
          }
          PutUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  JsonSax* sax_;
};

}  // namespace

bool ReadJson(std::string_view text, JsonSax* sax) { return Reader(text, sax).Read(); }

}  // namespace xchg
