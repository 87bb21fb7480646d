#pragma once
// What changed between two decoded files. Records with an identity (rules by id, rule groups
// by group id, functions by name, false-positive files by name, scripts, pattern database
// entries) are matched by it and compared field by field; lists without one (list-file
// entries) by their entries. The files' names and forms do not count, and neither does
// anything a storage keeps only as an address, so two builds of the same sources, or an
// image and a dump made from it, are equivalent.
#include "document.h"

namespace inspect {

inline constexpr const char *KEY_OLD = "old";
inline constexpr const char *KEY_NEW = "new";
inline constexpr const char *KEY_EQUIVALENT = "equivalent";
inline constexpr const char *KEY_ADDED = "added";
inline constexpr const char *KEY_REMOVED = "removed";
inline constexpr const char *KEY_CHANGED = "changed";
inline constexpr const char *KEY_ORDER = "order";
inline constexpr const char *KEY_HOOKED = "hooked";
inline constexpr const char *KEY_UNHOOKED = "unhooked";
inline constexpr const char *KEY_ENABLED = "enabled";
inline constexpr const char *KEY_DISABLED = "disabled";

// The changes from old_doc to new_doc (two documents of decode_file), headed by the two file
// names and whether the files are equivalent; equivalent receives the same answer.
Node diff_documents(const Node &old_doc, const Node &new_doc, bool &equivalent);

}  // namespace inspect
