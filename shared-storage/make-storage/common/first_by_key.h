#pragma once
// The first node of a list linked through `next` that carries a key, for a check of a
// restored storage that asks this once per source line or record: one walk of the list in
// total instead of one walk per question.
//
// The walk goes only as far as the questions so far needed, and a question is answered
// from the nodes already passed whenever one of them carries its key. So every answer is
// the node a walk from the head would stop at, and no node is read that such a walk would
// not have read: a damaged list fails, or is accepted, exactly as it would be by that walk.
#include <optional>
#include <unordered_map>

template <class Node, class Key, class Hash = std::hash<Key>>
struct FirstByKey {
  using KeyOf = std::optional<Key> (*)(const Node *node);  // nullopt: no question finds it

  Node *head;
  KeyOf key_of;
  Node *last = nullptr;  // the last node indexed; the walk resumes at its `next`
  std::unordered_map<Key, Node *, Hash> first = {};

  Node *find(const Key &key) {
    if (auto it = first.find(key); it != first.end()) return it->second;
    for (;;) {
      Node *node = last ? last->next : head;
      if (!node) return nullptr;
      last = node;
      const std::optional<Key> node_key = key_of(node);
      if (!node_key) continue;
      // Not among the nodes passed before, so this node is the key's first.
      const bool wanted = *node_key == key;
      first.try_emplace(*node_key, node);
      if (wanted) return node;
    }
  }
};
