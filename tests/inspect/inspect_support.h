#pragma once
// Test support of vesk-inspect: building rule directories with the built make-storage,
// running the inspector, and reading what it prints back with libyaml's document loader
// (which takes its JSON too), so that every test reads the output as any YAML or JSON
// reader would, not as the printer wrote it.
#include <gtest/gtest.h>
#include <yaml.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tool_runner.h"

namespace inspect_test {

namespace fs = std::filesystem;

// One node of a read document. Scalars keep whether they were plain: a plain "null" is
// null and a plain number an integer, a quoted text is a text.
struct Tree {
  enum class Kind { scalar, list, map };
  Kind kind = Kind::scalar;
  std::string text;
  bool plain = false;
  std::vector<std::string> keys;
  std::vector<Tree> items;

  const Tree *get(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &items[i];
    return nullptr;
  }
  const Tree &at(std::string_view key) const {
    static const Tree missing{};
    const Tree *t = get(key);
    if (!t) ADD_FAILURE() << "no key " << key;
    return t ? *t : missing;
  }
  bool is_null() const { return kind == Kind::scalar && plain && text == "null"; }
};

inline Tree tree_of(yaml_document_t *doc, yaml_node_t *node) {
  Tree t;
  if (!node) return t;
  switch (node->type) {
    case YAML_SCALAR_NODE:
      t.text.assign(reinterpret_cast<const char *>(node->data.scalar.value), node->data.scalar.length);
      t.plain = node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      break;
    case YAML_SEQUENCE_NODE:
      t.kind = Tree::Kind::list;
      for (yaml_node_item_t *i = node->data.sequence.items.start; i < node->data.sequence.items.top; ++i)
        t.items.push_back(tree_of(doc, yaml_document_get_node(doc, *i)));
      break;
    case YAML_MAPPING_NODE:
      t.kind = Tree::Kind::map;
      for (yaml_node_pair_t *p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top; ++p) {
        t.keys.push_back(tree_of(doc, yaml_document_get_node(doc, p->key)).text);
        t.items.push_back(tree_of(doc, yaml_document_get_node(doc, p->value)));
      }
      break;
    default:
      break;
  }
  return t;
}

// The document in text; a document that does not read is a test failure.
inline Tree read_document(const std::string &text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  yaml_document_t doc;
  Tree t;
  if (!yaml_parser_load(&parser, &doc)) {
    ADD_FAILURE() << "not a valid document: " << (parser.problem ? parser.problem : "?") << " at line "
                  << parser.problem_mark.line + 1 << "\n"
                  << text.substr(0, 2000);
  } else {
    t = tree_of(&doc, yaml_document_get_root_node(&doc));
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return t;
}

inline Tree read_file(const fs::path &path) { return read_document(vesk_test::slurp(path)); }

// vesk-inspect with args in cwd; under $VESK_TOOL_WRAPPER (a memory checker) when wrapped.
inline vesk_test::RunResult inspect(const fs::path &cwd, const std::vector<std::string> &args, bool wrapped = false) {
  if (std::vector<std::string> runner = vesk_test::tool_wrapper(); wrapped && !runner.empty()) {
    const std::string program = runner.front();
    runner.erase(runner.begin());
    runner.push_back(VESK_INSPECT_PATH);
    runner.insert(runner.end(), args.begin(), args.end());
    return vesk_test::run_program(cwd, program, runner);
  }
  return vesk_test::run_program(cwd, VESK_INSPECT_PATH, args);
}

// A copy of a rule-source directory (without outputs of earlier builds).
inline void copy_sources(const fs::path &from, const fs::path &to) {
  fs::create_directories(to);
  for (const auto &entry : fs::directory_iterator(from))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
}

// make-storage with args in dir; a failure is a test failure.
inline void make_storage(const fs::path &dir, const std::vector<std::string> &args) {
  const vesk_test::RunResult r = vesk_test::run_tool(dir, args);
  ASSERT_EQ(r.status, 0) << args[0] << " in " << dir << ":\n" << r.out << r.err;
}

}  // namespace inspect_test
