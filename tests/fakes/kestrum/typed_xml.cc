/*
 * Converts between JSON and a typed XML form in which elements carry a type attribute of string,
 * record or array. A small recursive-descent Reader parses the text into an Element tree, and it
 * fails on any structure it does not accept. Plain then turns the first child of the root into
 * ordered JSON. The writer goes the other way: it wraps a record in a data root and names array
 * items after their parent with a _child suffix.
 */
#include "kestrum/typed_xml.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace fakes {
namespace {

using J = OrderedJson;

// --- typed XML -----------------------------------------------------------------------------

struct Element {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::vector<Element> children;
  // Holds this element's decoded character data and CDATA, concatenated in order, including text
  // that lies between its children.
  std::string text;
};

// Borrows the input string, so the string must outlive the reader. Every failure clears the sticky
// ok_ flag, and Document succeeds only if ok_ still holds and the whole input was consumed.
class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {
    // A leading UTF-8 byte order mark is skipped.
    if (s_.rfind("\xEF\xBB\xBF", 0) == 0) pos_ = 3;
  }

  bool Document(Element& root) {
    SkipMisc();
    if (!Peek('<')) return false;
    if (!ReadElement(root)) return false;
    SkipMisc();
    return ok_ && pos_ == s_.size();
  }

 private:
  bool Starts(const char* t) const {
    return s_.compare(pos_, std::char_traits<char>::length(t), t) == 0;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }
  // Moves pos_ just past the terminator. When the terminator is missing, the parse fails and pos_
  // stays where it was.
  bool SkipPast(const char* end) {
    auto i = s_.find(end, pos_);
    if (i == std::string::npos) return ok_ = false;
    pos_ = i + std::char_traits<char>::length(end);
    return true;
  }
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (Starts("<?")) {
        if (!SkipPast("?>")) return;
      } else if (Starts("<!--")) {
        if (!SkipPast("-->")) return;
      } else {
        return;
      }
    }
  }
  // Letters, underscore, colon and any non-ASCII byte may start a name; digits, hyphen and dot may
  // appear only after the first character.
  static bool NameChar(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80 ||
           (!first && (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'));
  }
  bool Name(std::string& out) {
    std::size_t start = pos_;
    while (pos_ < s_.size() && NameChar(s_[pos_], pos_ == start)) ++pos_;
    out = s_.substr(start, pos_ - start);
    // An empty name clears ok_ and returns false through the assignment.
    return !out.empty() || (ok_ = false);
  }
  // Example: U+00E9 (233) is below 0x800, so it is written as the two bytes 0xC3 0xA9.
  static void PutUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  // Accepts only the five predefined entities and numeric references. For example, "&#65;" and
  // "&#x41;" both give "A", while an unknown name, a missing semicolon, trailing characters or a
  // code point above 0x10FFFF fail.
  bool Decode(const std::string& raw, std::string& out) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      auto semi = raw.find(';', i);
      if (semi == std::string::npos) return ok_ = false;
      std::string ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp") {
        out += '&';
      } else if (ent == "lt") {
        out += '<';
      } else if (ent == "gt") {
        out += '>';
      } else if (ent == "quot") {
        out += '"';
      } else if (ent == "apos") {
        out += '\'';
      } else if (ent.size() > 1 && ent[0] == '#') {
        char* end = nullptr;
        unsigned long cp = ent[1] == 'x' ? std::strtoul(ent.c_str() + 2, &end, 16)
                                         : std::strtoul(ent.c_str() + 1, &end, 10);
        if (!end || *end || cp > 0x10FFFF) return ok_ = false;
        PutUtf8(out, cp);
      } else {
        return ok_ = false;
      }
      i = semi;
    }
    return true;
  }
  // Expects pos_ on '<'. Reads the name and attributes up to '>' or '/>', then the content up to
  // the matching close tag. Children are read recursively, so the recursion depth follows the
  // nesting of the input.
  bool ReadElement(Element& el) {
    ++pos_;  // '<'
    if (!Name(el.name)) return false;
    for (;;) {
      std::size_t before = pos_;
      SkipSpace();
      if (Starts("/>")) {
        pos_ += 2;
        return true;
      }
      if (Peek('>')) {
        ++pos_;
        break;
      }
      // If no whitespace was skipped and neither '>' nor '/>' follows, the attribute has nothing
      // separating it from what precedes it, and the element is rejected.
      if (pos_ == before) return ok_ = false;
      std::string key;
      if (!Name(key)) return false;
      SkipSpace();
      if (!Peek('=')) return ok_ = false;
      ++pos_;
      SkipSpace();
      if (!Peek('"') && !Peek('\'')) return ok_ = false;
      char q = s_[pos_];
      auto end = s_.find(q, pos_ + 1);
      if (end == std::string::npos) return ok_ = false;
      std::string value;
      if (!Decode(s_.substr(pos_ + 1, end - pos_ - 1), value)) return false;
      // A repeated attribute name keeps the last value.
      el.attrs[key] = value;
      pos_ = end + 1;
    }
    for (;;) {
      // Running out of input before the close tag fails.
      if (pos_ >= s_.size()) return ok_ = false;
      if (Starts("</")) {
        pos_ += 2;
        std::string name;
        if (!Name(name) || name != el.name) return ok_ = false;
        SkipSpace();
        if (!Peek('>')) return ok_ = false;
        ++pos_;
        return true;
      }
      if (Starts("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (Starts("<![CDATA[")) {
        auto end = s_.find("]]>", pos_);
        if (end == std::string::npos) return ok_ = false;
        // CDATA is copied raw, without entity decoding; 9 is the length of the opening marker.
        el.text += s_.substr(pos_ + 9, end - pos_ - 9);
        pos_ = end + 3;
      } else if (Starts("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (Peek('<')) {
        el.children.emplace_back();
        if (!ReadElement(el.children.back())) return false;
      } else {
        auto next = s_.find('<', pos_);
        if (next == std::string::npos) next = s_.size();
        if (!Decode(s_.substr(pos_, next - pos_), el.text)) return false;
        pos_ = next;
      }
    }
  }

  const std::string& s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A "string" without text gives no value (null), and such members are left out.
J Plain(const Element& el) {
  auto t = el.attrs.find("type");
  // Without a type attribute, an element with children counts as a record and one without as a
  // string. Any other type value is handled as a string.
  std::string type = t != el.attrs.end() ? t->second : (el.children.empty() ? "string" : "record");
  if (type == "array") {
    J out = J::array();
    for (const auto& c : el.children) {
      J v = Plain(c);
      if (!v.is_null()) out.push_back(std::move(v));
    }
    return out;
  }
  if (type == "record") {
    J out = J::object();
    for (const auto& c : el.children) {
      J v = Plain(c);
      // A later child with the same name replaces the earlier value in the record.
      if (!v.is_null()) out[c.name] = std::move(v);
    }
    return out;
  }
  return el.text.empty() ? J() : J(el.text);
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Empty inner content is written as a self-closing element.
std::string Elem(const std::string& name, const char* type, const std::string& inner) {
  return inner.empty() ? "<" + name + " type=\"" + type + "\"/>"
                       : "<" + name + " type=\"" + type + "\">" + inner + "</" + name + ">";
}

// Strings give their text and null gives empty text; numbers and booleans give their JSON
// spelling, so 42 becomes "42" and true becomes "true".
std::string ScalarText(const J& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

std::string ToXml(const std::string& name, const J& v);

std::string RecordInner(const J& v) {
  std::string out;
  for (const auto& [k, x] : v.items()) out += ToXml(k, x);
  return out;
}

// Array items are named name plus "_child". An empty scalar item, either "" or null, becomes an
// empty record rather than a string element, so Plain reads it back as {} instead of dropping it.
std::string ToXml(const std::string& name, const J& v) {
  if (v.is_array()) {
    std::string child = name + "_child", inner;
    for (const auto& item : v) {
      if (item.is_array()) {
        inner += ToXml(child, item);
      } else if (item.is_object()) {
        inner += Elem(child, "record", RecordInner(item));
      } else if (!ScalarText(item).empty()) {
        inner += Elem(child, "string", Escape(ScalarText(item)));
      } else {
        inner += Elem(child, "record", "");
      }
    }
    return Elem(name, "array", inner);
  }
  if (v.is_object()) return Elem(name, "record", RecordInner(v));
  // Scalars are always typed as string, so numbers and booleans come back from ParseTypedXml as
  // strings.
  return Elem(name, "string", Escape(ScalarText(v)));
}

}  // namespace

// A parse failure, or a root with no child element, gives null. Only the root's first child is
// converted, and ok receives the parse result when it is not null.
OrderedJson ParseTypedXml(const std::string& xml, bool* ok) {
  Element root;
  Reader r(xml);
  bool good = r.Document(root);
  if (ok) *ok = good;
  if (!good || root.children.empty()) return J();
  return Plain(root.children.front());
}

// Each member of value becomes a child of a record named root_key. That record is wrapped in a
// data root, which ParseTypedXml skips when reading.
std::string TypedXml(const std::string& root_key, const OrderedJson& value) {
  return "<data>" + Elem(root_key, "record", RecordInner(value)) + "</data>";
}

}  // namespace fakes
