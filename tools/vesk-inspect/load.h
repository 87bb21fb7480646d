#pragma once
// Loading one file to look into: a rules image or a memory-map dump of any of the three
// kinds the builder makes (a storage, a script list, a script rule file), or a version-2
// pattern database. The file goes through the loaders the module and make-storage use and
// then through the pointer checks of a storage of unknown history; nothing of it is read
// before those checks passed. The module's attach is not involved: no lock file, no
// installation directory, any file name, and a file is released before the next is
// loaded, so two dumps made for the same address can be compared.
#include <cstdint>
#include <memory>
#include <string>

#include "global_data.h"
#include "image.h"

namespace inspect {

enum class FileKind { storage, script_list, script_rules, pattern_database };
enum class FileForm { image, dump, database };

const char *kind_words(FileKind kind);
const char *form_words(FileForm form);

// A file that loaded and passed its checks; it is released with the object. For a
// pattern database the runtime's mapping holds it (one at a time).
class LoadedFile {
 public:
  LoadedFile(FileKind kind, FileForm form, void *region, storage_free_cb release);
  ~LoadedFile();
  LoadedFile(const LoadedFile &) = delete;
  LoadedFile &operator=(const LoadedFile &) = delete;

  FileKind kind() const { return kind_; }
  FileForm form() const { return form_; }
  // Entry 0 of the region, by kind (null for the others).
  const GlobalData *storage() const;
  const MapRecord *script_list() const;
  const Rule *script_rules() const;

 private:
  FileKind kind_;
  FileForm form_;
  void *region_;
  storage_free_cb release_;
};

struct Loaded {
  std::unique_ptr<LoadedFile> file;  // null when refused
  std::string refusal;               // why, in words
};

Loaded load_file(const std::string &path);

}  // namespace inspect
