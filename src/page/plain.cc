#include "page/plain.h"

#include <array>
#include <cstdint>
#include <utility>

#include "kio/kio.h"

namespace page {

namespace {

// What a byte can be in text: taken as it is, the start of a tag, the start
// of a reference, the start of a UTF-8 sequence, or something a plain page
// never holds (NUL and CR, which the parser would rewrite, and the other
// controls).
enum Class : std::uint8_t { kText, kLess, kAmp, kHigh, kNever };

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    classes[c] = c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F) ? kText : c >= 0x80 ? kHigh : kNever;
  }
  classes['<'] = kLess;
  classes['&'] = kAmp;
  return classes;
}();

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t'; }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Reader {
 public:
  Reader(std::string_view html, Paragraphs& page, std::size_t memory)
      : html_(html), page_(page), memory_(memory) {}

  bool Read() {
    if (html_.substr(0, 3) == "\xEF\xBB\xBF") return false;  // a byte-order mark is dropped
    page_ = Paragraphs();
    if (!Take(html_.size())) return false;
    page_.text.reserve(html_.size());  // decoded text is never longer
    while (at_ < html_.size()) {
      switch (kClasses[Byte(at_)]) {
        case kText:
        case kHigh: {  // a run of characters taken as they are
          const std::size_t from = at_;
          while (at_ < html_.size()) {
            const std::uint8_t kind = kClasses[Byte(at_)];
            if (kind == kText) {
              ++at_;
            } else if (kind != kHigh) {
              break;
            } else if (!Character()) {
              return false;
            }
          }
          Text(html_.substr(from, at_ - from));
          break;
        }
        case kAmp: {
          char c;
          if (!Reference(c)) return false;
          Text(std::string_view(&c, 1));
          break;
        }
        case kLess:
          if (!Tag()) return false;
          break;
        default:
          return false;
      }
    }
    Close();
    return true;
  }

 private:
  // Counts `bytes` more of the paragraphs' memory; false beyond the limit.
  bool Take(std::size_t bytes) {
    if (bytes > memory_ - used_) return false;
    used_ += bytes;
    return true;
  }

  unsigned char Byte(std::size_t i) const { return static_cast<unsigned char>(html_[i]); }

  // Moves `i` past white space.
  void Spaces(std::size_t& i) const {
    while (i < html_.size() && IsSpace(html_[i])) ++i;
  }

  // Whether white space and then ">" stand at `i`; `i` moves past them.
  bool Closes(std::size_t& i) const {
    Spaces(i);
    if (i >= html_.size() || html_[i] != '>') return false;
    ++i;
    return true;
  }

  // Whether the lowercase word `w` stands at `i`, in any case; `i` moves
  // past it.
  bool Word(std::size_t& i, std::string_view w) const {
    if (i > html_.size() || !kio::StartsNoCase(html_.substr(i), w)) return false;
    i += w.size();
    return true;
  }

  // Text goes into the open paragraph when it has an id; any other text
  // belongs to no paragraph that can be selected. Text other than white
  // space starts the body.
  void Text(std::string_view text) {
    if (!body_ && text.find_first_not_of(" \n\t") != std::string_view::npos) body_ = true;
    if (named_) page_.text.append(text);
  }

  void Close() {
    if (named_) page_.found.back().end = page_.text.size();
    named_ = false;
  }

  // One UTF-8 sequence at at_, which must be a well-formed one for a
  // character that is neither a C1 control nor a noncharacter.
  bool Character() {
    const unsigned char lead = Byte(at_);
    std::size_t more = 0;
    std::uint32_t c = 0, low = 0x80, high = 0xBF;  // the first continuation byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, c = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, c = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (html_.size() - at_ <= more) return false;
    for (std::size_t i = 1; i <= more; ++i) {
      const unsigned char b = Byte(at_ + i);
      if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return false;
      c = c << 6 | (b & 0x3F);
    }
    if (c <= 0x9F || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    at_ += more + 1;
    return true;
  }

  // A reference at at_ ("&"): one of the named ones, or a number for a
  // printable ASCII character, tab or line feed; always with its ";".
  bool Reference(char& c) {
    static constexpr struct {
      std::string_view name;
      char c;
    } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    const std::string_view rest = html_.substr(at_);
    for (const auto& named : kNamed) {
      if (rest.substr(0, named.name.size()) == named.name) {
        at_ += named.name.size();
        c = named.c;
        return true;
      }
    }
    if (rest.size() < 2 || rest[1] != '#') return false;
    std::size_t i = 2;
    const bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
    if (hex) ++i;
    std::uint32_t value = 0;
    const std::size_t digits = i;
    for (; i < rest.size(); ++i) {
      const char d = kio::Lower(rest[i]);
      std::uint32_t v;
      if (d >= '0' && d <= '9') {
        v = static_cast<std::uint32_t>(d - '0');
      } else if (hex && d >= 'a' && d <= 'f') {
        v = static_cast<std::uint32_t>(d - 'a' + 10);
      } else {
        break;
      }
      value = value * (hex ? 16 : 10) + v;
      if (value > 0x7E) return false;
    }
    if (i == digits || i >= rest.size() || rest[i] != ';') return false;
    if (!(value == '\t' || value == '\n' || (value >= 0x20 && value <= 0x7E))) return false;
    at_ += i + 1;
    c = static_cast<char>(value);
    return true;
  }

  // A tag at at_ ("<"), or a comment or doctype.
  bool Tag() {
    std::size_t i = at_ + 1;
    if (i < html_.size() && html_[i] == '!') return Markup();
    const bool end = i < html_.size() && html_[i] == '/';
    if (end) ++i;
    if (i >= html_.size() || !IsAlpha(html_[i])) return false;
    std::string name;
    for (; i < html_.size() && !IsSpace(html_[i]) && html_[i] != '/' && html_[i] != '>'; ++i) {
      if (name.size() == 5 || kClasses[Byte(i)] != kText) return false;  // no tag allowed is longer
      name += kio::Lower(html_[i]);
    }
    const bool heading = name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
    if (!heading && name != "p" && name != "html" && name != "head" && name != "body" && name != "meta" &&
        name != "title") {
      return false;
    }
    if (heading_ && !(end && heading)) return false;  // a heading holds text only
    tags_ = true;
    at_ = i;
    if (end) {
      if (!Closes(at_) || name == "meta" || name == "title") return false;
      // Only </p> ends a paragraph: </body> and </html> leave it open,
      // and text after them still goes into it.
      if (name == "p") {
        Close();
      } else if (heading) {
        heading_ = false;  // closes the open heading, if any
      } else if (name == "body" || name == "html") {
        body_ = true;
      }
      return true;
    }
    std::string id;
    bool has_id = false;
    if (!Attributes(id, has_id)) return false;
    // <meta> and <title> belong to the head, and go there from anywhere
    // before the body; <html> and <head> add attributes at most.
    if (name == "meta" || name == "title") return !body_ && (name == "meta" || Title());
    if (name == "html" || name == "head") return true;
    body_ = true;
    if (name == "body") return true;  // it never closes the open paragraph
    Close();  // a p or heading start tag closes the open p
    if (heading) {
      heading_ = true;
    } else {
      named_ = has_id && IsIdent(id);
      if (named_) {
        // The list may double as it grows, and a long id has its own room.
        if (!Take(2 * sizeof(Paragraphs::Paragraph) + (id.size() > 15 ? id.size() + 1 : 0))) return false;
        page_.found.push_back({std::move(id), page_.text.size(), 0});
      }
    }
    return true;
  }

  // A comment, anywhere, with no "--" but its end; or the html doctype,
  // before everything but white space and comments.
  bool Markup() {
    const std::string_view rest = html_.substr(at_);
    if (rest.substr(0, 4) == "<!--") {
      const std::size_t dashes = rest.find("--", 4);
      if (rest.substr(4, 1) == ">" || rest.substr(4, 2) == "->" || dashes == std::string_view::npos ||
          rest.substr(dashes, 3) != "-->") {
        return false;
      }
      const std::size_t close = at_ + dashes;
      for (at_ += 4; at_ < close;) {  // any text, but well-formed
        const std::uint8_t kind = kClasses[Byte(at_)];
        if (kind == kNever || (kind == kHigh && !Character())) return false;
        if (kind != kHigh) ++at_;
      }
      at_ = close + 3;
      return true;
    }
    std::size_t i = at_ + 2;
    if (body_ || tags_ || !Word(i, "doctype") || i >= html_.size() || !IsSpace(html_[i])) return false;
    Spaces(i);
    if (!Word(i, "html") || !Closes(i)) return false;
    at_ = i;
    tags_ = true;
    return true;
  }

  // The text of a title, after its start tag, up to after its end tag:
  // no markup, references as in text.
  bool Title() {
    while (at_ < html_.size()) {
      if (html_[at_] != '<') {
        if (!Skip()) return false;
        continue;
      }
      std::size_t i = at_ + 2;
      if (html_.substr(at_, 2) != "</" || !Word(i, "title") || !Closes(i)) return false;
      at_ = i;
      return true;
    }
    return false;
  }

  // Passes over one character of text that belongs to no paragraph.
  bool Skip() {
    switch (kClasses[Byte(at_)]) {
      case kText:
        ++at_;
        return true;
      case kHigh:
        return Character();
      case kAmp: {
        char c;
        return Reference(c);
      }
      default:
        return false;
    }
  }

  // The attributes of a start tag, from after its name to after its ">";
  // `id` is the first id attribute's value.
  bool Attributes(std::string& id, bool& has_id) {
    for (;;) {
      Spaces(at_);
      if (at_ >= html_.size()) return false;
      if (html_[at_] == '>') {
        ++at_;
        return true;
      }
      if (html_[at_] == '/') {  // a "/" not just before ">" is dropped
        ++at_;
        continue;
      }
      std::string name;
      do {  // the first character is part of the name even when it is "="
        if (!Append(name, false)) return false;
      } while (at_ < html_.size() && !IsSpace(html_[at_]) && html_[at_] != '/' && html_[at_] != '>' &&
               html_[at_] != '=');
      Spaces(at_);
      std::string value;
      if (at_ < html_.size() && html_[at_] == '=') {
        ++at_;
        Spaces(at_);
        if (at_ >= html_.size()) return false;
        if (html_[at_] == '"' || html_[at_] == '\'') {
          const char quote = html_[at_++];
          while (at_ < html_.size() && html_[at_] != quote) {
            if (!Append(value, true)) return false;
          }
          if (at_ >= html_.size()) return false;
          ++at_;
        } else {  // unquoted, or empty before ">"
          while (at_ < html_.size() && !IsSpace(html_[at_]) && html_[at_] != '>') {
            if (!Append(value, true)) return false;
          }
        }
      }
      for (char& c : name) c = kio::Lower(c);
      if (name == "id" && !has_id) {  // a repeated attribute is dropped
        has_id = true;
        id = std::move(value);
      }
    }
  }

  // Appends the character at at_ to an attribute's name or value; only a
  // value's references are decoded.
  bool Append(std::string& to, bool value) {
    const std::size_t from = at_;
    const std::uint8_t kind = kClasses[Byte(at_)];
    if (kind == kAmp && value) {
      char c;
      if (!Reference(c)) return false;
      to += c;
      return true;
    }
    if (kind == kHigh) {
      if (!Character()) return false;
    } else if (kind == kNever) {
      return false;
    } else {
      ++at_;
    }
    to.append(html_, from, at_ - from);
    return true;
  }

  std::string_view html_;
  Paragraphs& page_;
  std::size_t memory_;
  std::size_t used_ = 0;
  std::size_t at_ = 0;
  bool named_ = false;    // a p element with an id is open: its text is collected
  bool heading_ = false;  // a heading (h1 to h6) is open
  bool body_ = false;     // the body has begun
  bool tags_ = false;     // a tag or the doctype has been read
};

}  // namespace

bool PlainParagraphs(std::string_view html, Paragraphs& page, std::size_t memory) {
  if (Reader(html, page, memory).Read()) return true;
  // What was read so far is given back at once (a string assigned an empty
  // one would keep its room).
  Paragraphs none;
  std::swap(page, none);
  return false;
}

}  // namespace page
