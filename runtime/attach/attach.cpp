// Storage attach: chooses, restores and releases the process's storage, and reads the
// rules whitelist. An attached storage is only read: a dump is one copy that every process
// on the host maps, and an image restored before a fork is shared by the forked workers.
// What a process keeps of its own (the whitelist map, the check chain's index) lives in the
// runtime's memory.
#include "attach.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "attach_result.h"
#include "brp_alloc.h"
#include "check_chain.h"
#include "install_dir.h"
#include "jit_cache.h"
#include "mmap_dump.h"
#include "pattern_db.h"
#include "pattern_match.h"
#include "rce_pattern.h"
#include "restored_image.h"
#include "str_map.h"
#include "vesk_build_config.h"
#include "whitelist.h"

namespace {

struct AttachState {
  void *region = nullptr;  // restored image or mapped dump
  storage_free_cb release = nullptr;
  GlobalData *root = nullptr;
  MapRecord *transformators = nullptr;
  MapRecord *black_urls = nullptr;
  MapRecord *writeloggers = nullptr;
  FpIndex *fp_rules = nullptr;
  RevOrderedSet *exclude_files = nullptr;
  int database_version = VESK_DB_STORAGE;
};

AttachState g_attach;
char g_db_path[VESK_PATH_SIZE];
// The root of the pattern database form: no tables.
GlobalData g_empty_root;

struct FileDescriptor {
  int fd;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
};

bool all_zero(const void *data, std::size_t size) {
  const auto *p = static_cast<const unsigned char *>(data);
  for (std::size_t i = 0; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

void set_db_path(const char *path) { std::snprintf(g_db_path, sizeof g_db_path, "%s", path); }

void clear_shortcuts() {
  g_attach.transformators = nullptr;
  g_attach.black_urls = nullptr;
  g_attach.writeloggers = nullptr;
  g_attach.fp_rules = nullptr;
  g_attach.exclude_files = nullptr;
}

// The locked restore without touching the attach state: 0 (with *out the restored image,
// or null when it did not restore, and *release its release function), 1 without a lock
// file, 4 when the lock is refused.
int restore_image_locked(const char *image_path, void **out, storage_free_cb *release) {
  *out = nullptr;
  *release = nullptr;
  char lock_path[VESK_PATH_SIZE];
  if (vesk_install_path(VESK_LOCK_FILE, lock_path, sizeof lock_path) != 0) {
    vesk_note_attach_step(AttachStep::lock_file_missing, VESK_LOCK_FILE);
    return VESK_ATTACH_NO_LOCK_FILE;
  }
  const FileDescriptor lock(open(lock_path, O_RDONLY | O_CLOEXEC));
  if (lock.fd < 0) {
    vesk_note_attach_step(AttachStep::lock_file_missing, lock_path);
    return VESK_ATTACH_NO_LOCK_FILE;
  }
  struct flock range = {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // the whole file, however long it grows
  if (fcntl(lock.fd, F_SETLKW, &range) != 0) {
    vesk_note_attach_step(AttachStep::lock_refused, lock_path, errno);
    return VESK_ATTACH_LOCK_FAILED;
  }
  if (image_path != nullptr) {
    *out = vesk_restore_image(image_path, release);
    vesk_note_attach_step(*out != nullptr ? AttachStep::attached_image : AttachStep::image_refused, image_path);
  }
  // Closing the descriptor drops the lock.
  return VESK_ATTACH_OK;
}

struct Candidate {
  char image[VESK_PATH_SIZE];
  char dump[VESK_PATH_SIZE];
  struct stat image_status;
  bool image_exists;
};

void stat_candidate(Candidate &c, const char *image, const char *dump) {
  c.image_exists = vesk_install_path(image, c.image, sizeof c.image) == 0 &&
                   vesk_install_path(dump, c.dump, sizeof c.dump) == 0 && stat(c.image, &c.image_status) == 0;
}

// Application ids name a file in the applications directory, so only plain names do.
bool is_plain_app_id(const char *id) {
  for (const char *p = id; *p != '\0'; ++p) {
    const char c = *p;
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// Into the runtime's own map, never into the root record: the storage is only read.
void read_whitelist(const char *app_id) {
  StrMap *map = vesk_module_wl_map();
  vesk_free_rules_whitelist(map);
  char path[VESK_PATH_SIZE];
  if (vesk_whitelist_path(app_id, path, sizeof path) == 0) vesk_read_whitelist_from_file(map, path);
}

// Every compiled pattern the checks run, in attach order: the RCE patterns, then each
// detector's detection and regular-expression matchers and its private false-positive
// rules, then the global false-positive rules. visit(code, study) is called for each
// pattern that compiled; the result is how many there were.
template <typename Visit>
std::size_t visit_rule_patterns(const Rule *rule, Visit &visit) {
  std::size_t n = 0;
  auto pattern = [&](int32_t status, unsigned char *code, unsigned char *study) {
    if (status <= 0 || code == nullptr) return;
    visit(code, study);
    ++n;
  };
  auto matcher = [&](const RuleRe &m) {
    if (m.kind == 2) pattern(m.status, m.code, m.study);
  };
  pattern(rule->detection_status, rule->detection_code, rule->detection_study);
  matcher(rule->check_buf);
  matcher(rule->file_op_name);
  matcher(rule->file_op_content);
  return n;
}

template <typename Visit>
std::size_t visit_fp_index(const FpIndex &index, Visit &visit) {
  std::size_t n = 0;
  if (index.lists == nullptr) return 0;
  for (int32_t i = 0; i < index.list_count; ++i)
    for (const Rule *rule = vesk::load_ptr<const Rule>(index.lists, static_cast<std::size_t>(i)); rule != nullptr;
         rule = rule->next)
      n += visit_rule_patterns(rule, visit);
  return n;
}

template <typename Visit>
std::size_t visit_patterns(const GlobalData *root, Visit visit) {
  if (root == nullptr) return 0;
  std::size_t n = 0;
  for (const RcePattern *p = root->rce_patterns; p != nullptr; p = p->next)
    if (p->status > 0 && p->code != nullptr) {
      visit(p->code, p->study);
      ++n;
    }
  for (const Rule *rule = root->detectors; rule != nullptr; rule = rule->next) {
    n += visit_rule_patterns(rule, visit);
    n += visit_fp_index(rule->fp_index, visit);
  }
  n += visit_fp_index(root->fp_rules, visit);
  return n;
}

}  // namespace

// ---- internal interface ---------------------------------------------------------------

MapRecord *vesk_attached_transformators() { return g_attach.transformators; }
MapRecord *vesk_attached_black_urls() { return g_attach.black_urls; }
MapRecord *vesk_attached_writeloggers() { return g_attach.writeloggers; }
FpIndex *vesk_attached_fp_rules() { return g_attach.fp_rules; }
RevOrderedSet *vesk_attached_exclude_files() { return g_attach.exclude_files; }
void *vesk_attached_region() { return g_attach.region; }
storage_free_cb vesk_attached_region_release() { return g_attach.release; }

int vesk_whitelist_path(const char *app_id, char *output, std::size_t size) {
  if (app_id != nullptr && std::strncmp(app_id, "-1", 2) != 0 && is_plain_app_id(app_id)) {
    char relative[VESK_PATH_SIZE];
    const int n =
        std::snprintf(relative, sizeof relative, "%s%s%s", VESK_APP_WHITELIST_DIR, app_id, VESK_APP_WHITELIST_SUFFIX);
    // A cut name would be another file; an id too long for a path reads the default.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof relative && vesk_install_path(relative, output, size) == 0)
      return 0;
  }
  return vesk_install_path(VESK_DEFAULT_WHITELIST, output, size);
}

std::size_t vesk_retarget_patterns(GlobalData *root) {
  // Only a pattern the call changes is handed to it. For a pattern in this process's byte
  // order the call does nothing but store a null tables pointer, which a pattern compiled
  // with the built-in tables holds already; storing it anyway would give every page that
  // holds a pattern a private copy, in every process that maps the storage.
  return visit_patterns(root, [](unsigned char *code, unsigned char *study) {
    if (vesk_pattern_needs_retarget(code))
      pcre_pattern_to_host_byte_order(reinterpret_cast<pcre *>(code), reinterpret_cast<pcre_extra *>(study), nullptr);
  });
}

std::size_t vesk_patterns_to_retarget(const GlobalData *root) {
  std::size_t n = 0;
  visit_patterns(root,
                 [&n](const unsigned char *code, const unsigned char *) { n += vesk_pattern_needs_retarget(code); });
  return n;
}

namespace {

// Brings the storage's patterns to this process's form. A storage built on a host like this
// one needs nothing. A dump is mapped read-only, so one that holds patterns of another
// form (made on a host of the other byte order) is made writable while they are
// re-targeted, which gives the process its own copy of their pages only. False when the
// mapping could not be made writable (the patterns could not run).
bool retarget(GlobalData *root) {
  if (vesk_patterns_to_retarget(root) == 0) return true;
  const bool dump = g_attach.release == mmapdumpfile_free;
  if (dump && brp_mmap_dump_set_writable(g_attach.region, true) != 0) return false;
  vesk_retarget_patterns(root);
  if (dump) brp_mmap_dump_set_writable(g_attach.region, false);
  return true;
}

// A restored image is protected too in a read-only storage build.
void seal_storage() {
  if (g_attach.release != mmapdumpfile_free) vesk_seal_image(g_attach.region);
}

// The attach itself; vesk_make_global_copy notes its outcome around it.
int attach(const AttachOptions *options) {
  g_attach.database_version = VESK_DB_STORAGE;
  const char *app_id = options != nullptr ? options->app_id : nullptr;

  if (options != nullptr && options->image_path != nullptr) {
    const int rc = vesk_restore_dump(options->image_path, VESK_SCRAMBLE_KEY);
    if (rc != VESK_ATTACH_OK) return rc;
    set_db_path(options->image_path);
  } else if (vesk_pd_database_init()) {
    g_attach.database_version = VESK_DB_PATTERN_V2;
    std::memset(static_cast<void *>(&g_empty_root), 0, sizeof g_empty_root);
    g_attach.root = &g_empty_root;
    vesk_note_attach_step(AttachStep::attached_database, vesk_get_current_db_path());
    clear_shortcuts();
    read_whitelist(app_id);
    vesk_load_script_rules();
    return VESK_ATTACH_OK;
  } else {
    g_attach.region = vesk_restore_from_options(&g_attach.release);
  }

  if (g_attach.region == nullptr) {
    vesk_free_global_copy();
    return VESK_ATTACH_NO_STORAGE;
  }
  auto *root = static_cast<GlobalData *>(brp_get_pointer_with_number(g_attach.region, 0));
  if (root == nullptr) {
    vesk_note_attach_step(AttachStep::no_root, g_db_path);
    vesk_free_global_copy();
    return VESK_ATTACH_NO_ROOT;
  }
  g_attach.root = root;
  g_attach.black_urls = &root->black_urls;
  g_attach.transformators = &root->transformators;
  g_attach.writeloggers = &root->writeloggers;
  g_attach.fp_rules = &root->fp_rules;
  g_attach.exclude_files = &root->exclude_files;
  read_whitelist(app_id);
  if (!retarget(root)) {
    vesk_free_global_copy();
    return VESK_ATTACH_NO_STORAGE;
  }
  seal_storage();
  vesk_load_script_rules();
  return VESK_ATTACH_OK;
}

}  // namespace

// ---- public interface -----------------------------------------------------------------

extern "C" {

void vesk_set_database_version(int version) { g_attach.database_version = version; }
int vesk_get_database_version(void) { return g_attach.database_version; }
GlobalData *vesk_get_global_data(void) { return g_attach.root; }
char *vesk_get_current_db_path(void) { return g_db_path; }

int64_t vesk_get_current_db_sig(void) {
  const unsigned char *database = vesk_pd_database_base();
  if (database != nullptr && vesk_pd_database_size() >= 20) return vesk::load_at<int32_t>(database, 16);
  if (g_attach.root != nullptr) return g_attach.root->signs;
  return 0;
}

int vesk_restore_dump(const char *image_path, unsigned char /*key: images use the build's key*/) {
  void *region = nullptr;
  storage_free_cb release = nullptr;
  const int rc = restore_image_locked(image_path, &region, &release);
  if (rc == VESK_ATTACH_OK) {
    g_attach.region = region;
    g_attach.release = release;
  }
  return rc;
}

void *vesk_restore_from_options(vesk_storage_free_cb *release) {
  if (release != nullptr) *release = nullptr;
  static Candidate a, b;  // 16 KiB of paths, kept off the stack
  stat_candidate(a, VESK_IMAGE_A, VESK_DUMP_A);
  stat_candidate(b, VESK_IMAGE_B, VESK_DUMP_B);
  if (!a.image_exists && !b.image_exists) {
    vesk_note_attach_step(AttachStep::no_image);
    return nullptr;
  }
  // Full timestamps: two builds within one second differ in their nanoseconds only.
  const bool a_as_new =
      !b.image_exists || vesk_compare_timespec_queue(&a.image_status.st_mtim, &b.image_status.st_mtim) >= 0;
  const Candidate &chosen = a.image_exists && a_as_new ? a : b;
  set_db_path(chosen.image);

  // A dump older than its image is stale; a dump that does not map here falls back to
  // the image.
  struct stat dump_status;
  if (stat(chosen.dump, &dump_status) == 0 &&
      vesk_compare_timespec_queue(&dump_status.st_mtim, &chosen.image_status.st_mtim) >= 0) {
    storage_free_cb dump_release = nullptr;
    if (void *dump = brp_restore_mmap_dump(chosen.dump, &dump_release)) {
      vesk_note_attach_step(AttachStep::attached_dump, chosen.dump);
      if (release != nullptr) *release = dump_release;
      return dump;
    }
  }
  void *region = nullptr;
  storage_free_cb image_release = nullptr;
  if (restore_image_locked(chosen.image, &region, &image_release) != VESK_ATTACH_OK || region == nullptr)
    return nullptr;
  if (release != nullptr) *release = image_release;
  return region;
}

int vesk_make_global_copy(const AttachOptions *options) {
  vesk_note_attach_step(AttachStep::none);
  const int rc = attach(options);
  vesk_note_attach_result(rc);
  return rc;
}

void vesk_free_global_copy(void) {
  // The check chain's index points into the storage released below.
  vesk_check_chain_index_release();
  if (g_attach.root != nullptr) {
    StrMap *whitelist = vesk_module_wl_map();
    vesk_free_rules_whitelist(whitelist);
    if (!all_zero(whitelist, sizeof *whitelist)) map_deinit_(whitelist);
    // The running script's entry came from the map just released.
    vesk_set_cur_script_wl_entry(nullptr);
    // A storage's root is only forgotten: it may be a shared, read-only mapping, and is
    // given back right below. Only the empty root of the pattern database form is ours.
    if (g_attach.root == &g_empty_root) std::memset(static_cast<void *>(&g_empty_root), 0, sizeof g_empty_root);
    g_attach.root = nullptr;
    clear_shortcuts();
  }
  if (g_attach.region != nullptr) {
    if (g_attach.release != nullptr) g_attach.release(g_attach.region);
    g_attach.region = nullptr;
    g_attach.release = nullptr;
  }
  vesk_free_script_rules();
  vesk_pd_database_deinit();
  vesk_jit_cache_release();
}

}  // extern "C"
