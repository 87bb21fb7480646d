// The document tree and its two printers. Every text value is written double-quoted
// (quoted_text.h), so any stored bytes read back as they were; a short list or map of
// scalars stays on the line of its key, so a rule prints much as it is written in
// rules.yaml.
#include "document.h"

#include <string>

#include "quoted_text.h"

namespace inspect {

Node Node::integer(int64_t value) {
  Node n(Kind::integer);
  n.integer_ = value;
  return n;
}

Node Node::text(std::string_view value) {
  Node n(Kind::text);
  n.text_ = std::string(value);
  return n;
}

Node &Node::add(Node item) {
  items_.push_back(std::move(item));
  return items_.back();
}

Node &Node::set(std::string_view key, Node value) {
  keys_.emplace_back(key);
  items_.push_back(std::move(value));
  return items_.back();
}

const Node *Node::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return &items_[i];
  return nullptr;
}

Node Node::without(std::string_view key) const {
  Node copy = map();
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] != key) copy.set(keys_[i], items_[i]);
  return copy;
}

bool operator==(const Node &a, const Node &b) {
  return a.kind_ == b.kind_ && a.integer_ == b.integer_ && a.text_ == b.text_ && a.keys_ == b.keys_ &&
         a.items_ == b.items_;
}

namespace {

// A list of scalars this short stays on the line of its key.
constexpr std::size_t FLOW_WIDTH = 72;

QuotedStyle style_of(Format format) { return format == Format::json ? QuotedStyle::json : QuotedStyle::yaml; }

std::string scalar(const Node &n, Format format) {
  switch (n.kind()) {
    case Node::Kind::integer:
      return std::to_string(n.as_integer());
    case Node::Kind::text:
      return vesk_quoted_text(n.as_text(), style_of(format));
    default:
      return "null";
  }
}

bool plain_key(std::string_view key) {
  if (key.empty()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The one-line form of a scalar, an empty collection or a short list or map of scalars;
// empty when the node needs lines of its own.
std::string one_line(const Node &n, Format format) {
  if (n.is_scalar()) return scalar(n, format);
  const bool is_map = n.kind() == Node::Kind::map;
  if (n.empty()) return is_map ? "{}" : "[]";
  std::string line = is_map ? "{" : "[";
  for (std::size_t i = 0; i < n.items().size(); ++i) {
    const Node &item = n.items()[i];
    if (!item.is_scalar()) return {};
    if (i > 0) line += ", ";
    if (is_map) {
      if (!plain_key(n.keys()[i])) return {};
      line += format == Format::json ? vesk_quoted_text(n.keys()[i], QuotedStyle::json) : n.keys()[i];
      line += ": ";
    }
    line += scalar(item, format);
    if (line.size() > FLOW_WIDTH) return {};
  }
  return line + (is_map ? "}" : "]");
}

void yaml_list(std::string &out, const Node &list, std::size_t indent);

// The map's entries, one a line at indent; the first at the current position when it
// follows a list item's "- ".
void yaml_map(std::string &out, const Node &map, std::size_t indent, bool after_dash) {
  for (std::size_t i = 0; i < map.keys().size(); ++i) {
    if (i > 0 || !after_dash) out.append(indent, ' ');
    const std::string &key = map.keys()[i];
    out += plain_key(key) ? key : vesk_quoted_text(key, QuotedStyle::yaml);
    out += ':';
    const Node &value = map.items()[i];
    if (const std::string line = one_line(value, Format::yaml); !line.empty()) {
      out += ' ';
      out += line;
      out += '\n';
    } else if (value.kind() == Node::Kind::list) {
      out += '\n';
      yaml_list(out, value, indent + 2);
    } else {
      out += '\n';
      yaml_map(out, value, indent + 2, false);
    }
  }
}

void yaml_list(std::string &out, const Node &list, std::size_t indent) {
  for (const Node &item : list.items()) {
    out.append(indent, ' ');
    out += '-';
    if (const std::string line = one_line(item, Format::yaml); !line.empty()) {
      out += ' ';
      out += line;
      out += '\n';
    } else if (item.kind() == Node::Kind::map) {
      out += ' ';
      yaml_map(out, item, indent + 2, true);
    } else {
      out += '\n';
      yaml_list(out, item, indent + 2);
    }
  }
}

void json_value(std::string &out, const Node &n, std::size_t indent) {
  if (const std::string line = one_line(n, Format::json); !line.empty()) {
    out += line;
    return;
  }
  const bool is_map = n.kind() == Node::Kind::map;
  out += is_map ? "{\n" : "[\n";
  for (std::size_t i = 0; i < n.items().size(); ++i) {
    out.append(indent + 2, ' ');
    if (is_map) {
      out += vesk_quoted_text(n.keys()[i], QuotedStyle::json);
      out += ": ";
    }
    json_value(out, n.items()[i], indent + 2);
    out += i + 1 < n.items().size() ? ",\n" : "\n";
  }
  out.append(indent, ' ');
  out += is_map ? '}' : ']';
}

}  // namespace

std::string print(const Node &document, Format format) {
  std::string out;
  if (format == Format::json) {
    json_value(out, document, 0);
    out += '\n';
  } else if (document.kind() == Node::Kind::map && !document.empty()) {
    yaml_map(out, document, 0, false);
  } else if (document.kind() == Node::Kind::list && !document.empty()) {
    yaml_list(out, document, 0);
  } else {
    out = one_line(document, format) + "\n";
  }
  return out;
}

}  // namespace inspect
