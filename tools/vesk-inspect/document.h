#pragma once
// The decoded model of a file: a tree of nulls, integers, texts, lists and maps (keys in
// the order they were set), printed as YAML or JSON and compared for --diff. It holds
// copies of everything it shows, so it outlives the storage it was read from, and no
// address of the storage goes into it: two builds of the same sources give equal trees.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace inspect {

class Node {
 public:
  enum class Kind { null, integer, text, list, map };

  static Node null() { return Node(Kind::null); }
  static Node integer(int64_t value);
  static Node text(std::string_view value);
  static Node list() { return Node(Kind::list); }
  static Node map() { return Node(Kind::map); }

  Kind kind() const { return kind_; }
  bool is_scalar() const { return kind_ != Kind::list && kind_ != Kind::map; }
  int64_t as_integer() const { return integer_; }
  const std::string &as_text() const { return text_; }

  // List items, or map values (in the order of keys()).
  const std::vector<Node> &items() const { return items_; }
  const std::vector<std::string> &keys() const { return keys_; }
  bool empty() const { return items_.empty(); }

  // Appends to a list; returns the new item.
  Node &add(Node item);
  // Appends key -> value to a map (keys are not checked for repeats); returns the value.
  Node &set(std::string_view key, Node value);
  // The value of key in a map, or null when the map has none.
  const Node *find(std::string_view key) const;
  // The same map without key.
  Node without(std::string_view key) const;

  friend bool operator==(const Node &a, const Node &b);

 private:
  explicit Node(Kind kind) : kind_(kind) {}

  Kind kind_;
  int64_t integer_ = 0;
  std::string text_;
  std::vector<std::string> keys_;
  std::vector<Node> items_;
};

enum class Format { yaml, json };

// The whole tree as a document of the format, ending with a line feed. Texts are
// double-quoted with the escapes of the whitelist dump, so any stored bytes come out as a
// valid document that reads back as the same characters.
std::string print(const Node &document, Format format);

}  // namespace inspect
