// The loading of one file for the inspector. The file's form is sniffed from its first
// bytes, the file is loaded by the module's own loaders and walked by the builder's pointer
// checks, and its kind is told from the size of the allocation behind the root entry; only
// a file that passed all of that is handed out, and a guard gives every other region back.
#include "load.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "brp_alloc.h"
#include "mmap_dump.h"
#include "pattern_db.h"
#include "storage_pointers.h"
#include "unaligned.h"
#include "vesk_build_config.h"

namespace inspect {

const char *kind_words(FileKind kind) {
  switch (kind) {
    case FileKind::storage:
      return "storage";
    case FileKind::script_list:
      return "script list";
    case FileKind::script_rules:
      return "script rules";
    case FileKind::pattern_database:
      return "pattern database";
  }
  return "";
}

const char *form_words(FileForm form) {
  switch (form) {
    case FileForm::image:
      return "image";
    case FileForm::dump:
      return "dump";
    case FileForm::database:
      return "database";
  }
  return "";
}

LoadedFile::LoadedFile(FileKind kind, FileForm form, void *region, storage_free_cb release)
    : kind_(kind), form_(form), region_(region), release_(release) {}

LoadedFile::~LoadedFile() {
  if (form_ == FileForm::database)
    vesk_pd_database_deinit();
  else if (region_ && release_)
    release_(region_);
}

const GlobalData *LoadedFile::storage() const {
  return kind_ == FileKind::storage ? static_cast<const GlobalData *>(brp_get_pointer_with_number(region_, 0))
                                    : nullptr;
}

const MapRecord *LoadedFile::script_list() const {
  return kind_ == FileKind::script_list ? static_cast<const MapRecord *>(brp_get_pointer_with_number(region_, 0))
                                        : nullptr;
}

const Rule *LoadedFile::script_rules() const {
  return kind_ == FileKind::script_rules ? static_cast<const Rule *>(brp_get_pointer_with_number(region_, 0)) : nullptr;
}

namespace {

void heap_release(void *block) { std::free(block); }

// The allocate function of an image's restore: a zeroed heap block whose length is kept.
void *measured_calloc(uint64_t length, void *kept) {
  *static_cast<uint64_t *>(kept) = length;
  return std::calloc(length, 1);
}

// What the first bytes of a file say it is. The three formats begin differently: a
// pattern database with its 8-byte magic; an image with the magic byte and its data
// length; a dump with the same magic as a 4-byte word and 4 zero bytes, which as an image
// header would announce more data than an image can hold.
enum class Sniffed { image, dump, database, unknown };

Sniffed sniff(const std::string &path, std::string &refusal) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    refusal = "it is a directory";
    return Sniffed::unknown;
  }
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    refusal = std::string("it cannot be opened: ") + std::strerror(errno);
    return Sniffed::unknown;
  }
  unsigned char head[16] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (got >= 8 && vesk::load<uint64_t>(head) == PD_MAGIC) return Sniffed::database;
  if (got >= 8 && vesk::load<uint32_t>(head) == IMAGE_MAGIC && vesk::load_at<uint32_t>(head, 4) == 0)
    return Sniffed::dump;
  if (got >= 1 && head[0] == IMAGE_MAGIC) return Sniffed::image;
  refusal = got == 0 ? "it is empty" : "it is neither a rules image, a dump nor a pattern database";
  return Sniffed::unknown;
}

// The kind of the record that entry 0 of a loaded region points to, told by the size of its
// allocation (the chunk header in front of it): the builder puts a root record there in a
// storage, a map in a script list and the first rule in a script rule file.
std::optional<FileKind> kind_of_root(const void *region, uint64_t length, const void *root) {
  const auto *lo = static_cast<const unsigned char *>(region);
  const auto *at = static_cast<const unsigned char *>(root);
  // brp_region_fits found entry 0 behind the first chunk header and inside the region.
  const auto *chunk = reinterpret_cast<const BrpChunk *>(at - BRP_CHUNK_HEADER_SIZE);
  const uint64_t size = chunk->size;
  if (chunk->status != BRP_CHUNK_USED || size > length - static_cast<uint64_t>(at - lo)) return std::nullopt;
  // An allocation keeps a remainder too small for a chunk of its own.
  const auto holds = [size](uint64_t record) { return size >= record && size <= record + BRP_CHUNK_HEADER_SIZE; };
  if (holds(sizeof(GlobalData))) return FileKind::storage;
  if (holds(sizeof(MapRecord))) return FileKind::script_list;
  if (holds(sizeof(Rule))) return FileKind::script_rules;
  return std::nullopt;
}

Loaded refused(std::string why) { return Loaded{nullptr, std::move(why)}; }

// Gives a loaded region back unless it is handed over to a LoadedFile.
struct RegionGuard {
  void *region;
  storage_free_cb release;
  RegionGuard(void *r, storage_free_cb f) : region(r), release(f) {}
  ~RegionGuard() {
    if (region && release) release(region);
  }
  RegionGuard(const RegionGuard &) = delete;
  RegionGuard &operator=(const RegionGuard &) = delete;
};

Loaded load_region(void *region, uint64_t length, FileForm form, storage_free_cb release) {
  RegionGuard guard{region, release};
  // A dump's header was checked by its loader; an image's relocations point inside it, and
  // its region header must describe exactly the data the image holds.
  if (!brp_region_fits(region, length)) return refused(brp_load_failure_words(LoadFailure::region));
  const void *root = brp_get_pointer_with_number(region, 0);
  if (!root) return refused("it has no root record");
  const std::optional<FileKind> kind = kind_of_root(region, length, root);
  if (!kind) return refused("its root record is none that the builder makes");
  std::string fault;
  switch (*kind) {
    case FileKind::storage:
      fault = storage_pointer_fault(region, static_cast<const GlobalData *>(root));
      break;
    case FileKind::script_list:
      fault = script_list_pointer_fault(region, static_cast<const MapRecord *>(root));
      break;
    default:
      fault = script_rules_pointer_fault(region, static_cast<const Rule *>(root));
      break;
  }
  if (!fault.empty()) return refused(fault);
  Loaded loaded{std::make_unique<LoadedFile>(*kind, form, region, release), {}};
  guard.region = nullptr;
  return loaded;
}

}  // namespace

Loaded load_file(const std::string &path) {
  std::string refusal;
  switch (sniff(path, refusal)) {
    case Sniffed::unknown:
      return refused(refusal);
    case Sniffed::database: {
      if (vesk_pd_set_v2_database_paths(path.c_str(), path.c_str()) != 0) return refused("its name is too long");
      if (!vesk_pd_database_init()) {
        const char *why = vesk_pd_database_refusal();
        return refused(why ? why : "it is refused");
      }
      return Loaded{std::make_unique<LoadedFile>(FileKind::pattern_database, FileForm::database, nullptr, nullptr), {}};
    }
    case Sniffed::dump: {
      LoadFailure why = LoadFailure::none;
      storage_free_cb release = nullptr;
      void *data = brp_restore_mmap_dump_with_reason(path.c_str(), &release, &why);
      if (!data) return refused(brp_load_failure_words(why));
      // A loaded dump's header, right before its data, holds the data's length.
      const uint64_t length =
          vesk::load_at<uint64_t>(static_cast<unsigned char *>(data) - sizeof(MmapDump), offsetof(MmapDump, data_size));
      return load_region(data, length, FileForm::dump, release);
    }
    case Sniffed::image: {
      LoadFailure why = LoadFailure::none;
      uint64_t length = 0;
      void *data =
          brp_restore_dump_with_reason(path.c_str(), VESK_SCRAMBLE_KEY, measured_calloc, &length, heap_release, &why);
      if (!data) return refused(brp_load_failure_words(why));
      return load_region(data, length, FileForm::image, heap_release);
    }
  }
  return refused("it is refused");
}

}  // namespace inspect
