// Paths named in PHP calls come from the script, so they are resolved lexically into fixed
// buffers and never allowed to overflow them: a result that does not fit is a failure,
// never a truncated path that would name another file.
#include "paths.h"

#include <fcntl.h>
#include <libgen.h>
#include <openssl/sha.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "install_dir.h"
#include "jit_cache.h"
#include "pattern_match.h"

namespace {

constexpr std::size_t PATH_SIZE = VESK_PATH_SIZE;
static_assert(PATH_SIZE >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
constexpr int OVECTOR_SIZE = 30;

// ---- lexical resolution ----

bool is_dot_segment(const char *begin, std::size_t length) {
  return (length == 1 && begin[0] == '.') || (length == 2 && begin[0] == '.' && begin[1] == '.');
}

// ---- danger marks ----

std::string g_danger_path;
bool g_danger_configured = false;
int g_danger_fd = -1;

bool entry_exists(int dir_fd, const char *path) {
  char name[2 * SHA256_DIGEST_LENGTH + 1];
  vesk_get_sha256(path, name);
  struct stat st {};
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Directory of a path: the text before its last "/"; "/" for a path directly under the
// root or without any "/".
void directory_of(const char *path, char *out, std::size_t size) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) {
    std::snprintf(out, size, "/");
    return;
  }
  std::snprintf(out, size, "%.*s", static_cast<int>(slash - path), path);
}

// ---- exclude pattern ----

bool g_exclude_on = false;
unsigned char *g_exclude = nullptr;
timespec g_exclude_time{};
std::string g_exclude_file;  // the file the held copy (and its time) came from
std::string g_exclude_root = "/";

// The options the exclude pattern runs with: a match anywhere, no start-up optimisations.
constexpr int EXCLUDE_OPTIONS = PCRE_NO_START_OPTIMIZE;

void drop_exclude() {
  vesk_jit_cache_forget_block(g_exclude);
  std::free(g_exclude);
  g_exclude = nullptr;
}

bool read_whole(const char *path, unsigned char *buffer, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return done == size;
}

// The pattern is run as it was read, so it must at least be a compiled pattern of this
// library that lies wholly inside the copy, its code included: a truncated, damaged or
// foreign file is not run.
bool plausible_pattern(const unsigned char *data, std::size_t size) { return vesk_compiled_pattern_fits(data, size); }

// Directory of the running script for the checks: up to its last "/"; "/" for a script
// directly under the root; none_value when the name has no "/" (or none is set).
void script_base(char *out, std::size_t size, const char *none_value) {
  const char *script = vesk_get_cur_php_fname();
  if (std::strchr(script, '/') == nullptr) {
    std::snprintf(out, size, "%s", none_value);
    return;
  }
  directory_of(script, out, size);
}

}  // namespace

int vesk_get_malware_directory_fd() { return g_danger_fd; }
bool vesk_is_malware_directory_configured() { return g_danger_configured; }
const char *vesk_get_exclude_list_root() { return g_exclude_root.c_str(); }

extern "C" {

char *vesk_resolve_path(const char *path, char *output) {
  if (path == nullptr || output == nullptr) return nullptr;
  const bool relative = path[0] != '/';
  std::size_t o = 0;
  auto put = [&](char c) {
    if (o + 1 >= PATH_SIZE) return false;
    output[o++] = c;
    return true;
  };
  for (std::size_t i = 0; path[i] != '\0';) {
    if (path[i] != '/') {
      if (!put(path[i])) return nullptr;
      ++i;
      continue;
    }
    // A relative path never gains a leading "/" (after "a/../" the rest stays relative).
    if (relative && o == 0) {
      ++i;
      continue;
    }
    const char next = path[i + 1];
    if (next == '/') {  // "//": the first one goes
      ++i;
      continue;
    }
    if (next == '\0') {  // a final "/" stays only as the whole root
      if (o == 0 && !put('/')) return nullptr;
      ++i;
      continue;
    }
    if (next == '.' && path[i + 2] == '/') {  // "/./"
      i += 2;
      continue;
    }
    if (next == '.' && path[i + 2] == '.' && path[i + 3] == '/') {  // "/../"
      std::size_t k = o;
      while (k > 0 && output[k - 1] != '/') --k;
      if (k > 0) {
        o = k - 1;
        i += 3;
        continue;
      }
      if (!relative) {  // at the root nothing is removed
        i += 3;
        continue;
      }
      // The first segment of a relative path: "a/../b" is "b"; "." and ".." cannot be
      // taken back, so "../../x" and "./../x" stay as they are.
      if (!is_dot_segment(output, o)) {
        o = 0;
        i += 4;
        continue;
      }
    }
    if (!put('/')) return nullptr;
    ++i;
  }
  output[o] = '\0';
  return output;
}

char *vesk_realpath_local(const char *path, const char *base, char *output, std::size_t size) {
  if (path == nullptr || output == nullptr || size == 0) return nullptr;
  char normal[PATH_SIZE];
  const char *result = nullptr;
  if (path[0] == '/') {
    result = vesk_resolve_path(path, normal) ? normal : path;
  } else {
    char normal_base[PATH_SIZE];
    if (!vesk_resolve_path(base ? base : "", normal_base)) return nullptr;
    char joined[PATH_SIZE];
    const int n = std::snprintf(joined, sizeof joined, normal_base[0] ? "%s/%s" : "%s%s", normal_base, path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof joined) return nullptr;
    if (!vesk_resolve_path(joined, normal)) return nullptr;
    result = normal;
  }
  const std::size_t length = std::strlen(result);
  if (length >= size) return nullptr;
  std::memcpy(output, result, length + 1);
  return output;
}

int vesk_translate_to_real_path(const char *path, const char *base, char *output, std::size_t size) {
  char local[PATH_SIZE];
  if (!vesk_realpath_local(path, base, local, sizeof local)) return 1;
  char canonical[PATH_SIZE];
  if (realpath(local, canonical) == nullptr) return 1;
  const std::size_t length = std::strlen(canonical);
  if (output == nullptr || length >= size) return 1;
  std::memcpy(output, canonical, length + 1);
  return 0;
}

void vesk_make_sha256_ex(const void *data, std::size_t length, char *output) {
  static constexpr char HEX[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char *>(data), length, digest);
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    output[2 * i] = HEX[digest[i] >> 4];
    output[2 * i + 1] = HEX[digest[i] & 0xF];
  }
}

void vesk_get_sha256(const char *text, char *output) {
  vesk_make_sha256_ex(text, std::strlen(text), output);
  output[2 * SHA256_DIGEST_LENGTH] = '\0';
}

int vesk_set_malware_directory_config(const char *directory) {
  g_danger_configured = directory != nullptr;
  g_danger_path = directory ? directory : "";
  if (g_danger_fd >= 0) close(g_danger_fd);
  g_danger_fd = -1;
  if (directory == nullptr) return -1;
  if (directory[0] == '\0') return 0;
  g_danger_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return g_danger_fd;
}

int vesk_check_if_file_marked_as_danger(const char *path, const char *script_name, int dir_fd) {
  if (dir_fd < 0 || path == nullptr) return 0;
  char script_copy[PATH_SIZE];
  std::snprintf(script_copy, sizeof script_copy, "%s", script_name ? script_name : "");
  const char *base = dirname(script_copy);
  char resolved[PATH_SIZE];
  if (!vesk_realpath_local(path, base, resolved, sizeof resolved)) return 0;
  if (entry_exists(dir_fd, resolved)) return 1;
  struct stat st {};
  if (lstat(resolved, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  char target[PATH_SIZE];
  const ssize_t n = readlink(resolved, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  char link_dir[PATH_SIZE];
  directory_of(resolved, link_dir, sizeof link_dir);
  char resolved_target[PATH_SIZE];
  if (!vesk_realpath_local(target, link_dir, resolved_target, sizeof resolved_target)) return 0;
  return entry_exists(dir_fd, resolved_target) ? 1 : 0;
}

int vesk_precheck_params_for_inclusion_rinit(const char *script_path) {
  if (!g_danger_configured || script_path == nullptr) return 0;
  if (std::strstr(script_path, "index.php") != nullptr) return 0;
  return vesk_check_if_file_marked_as_danger(script_path, script_path, g_danger_fd);
}

void vesk_set_exclude_list_opt(int on) { g_exclude_on = on != 0; }

int vesk_load_exclude_list(const char *root) {
  g_exclude_root = root ? root : "/";
  char path[PATH_SIZE];
  if (vesk_install_path(VESK_EXCLUDE_PATTERN_FILE, path, sizeof path) != 0) return 0;
  struct stat st {};
  if (stat(path, &st) != 0 || st.st_size <= 0) return 0;
  // A file at another place (the installation directory moved) is always news; for the
  // same file only a later modification time is.
  if (g_exclude_file == path && vesk_compare_timespec_queue(&st.st_mtim, &g_exclude_time) <= 0) return 0;
  g_exclude_time = st.st_mtim;
  g_exclude_file = path;
  drop_exclude();
  const auto size = static_cast<std::size_t>(st.st_size);
  auto *copy = static_cast<unsigned char *>(std::calloc(1, size));
  if (copy == nullptr) return -1;
  if (!read_whole(path, copy, size) || !plausible_pattern(copy, size)) {
    std::free(copy);
    return -1;
  }
  g_exclude = copy;
  return 1;
}

void vesk_free_exclude_list(void) {
  drop_exclude();
  // Forget the time too, so that the next load reads the file again instead of keeping
  // no pattern until the file changes.
  g_exclude_time = timespec{};
  g_exclude_file.clear();
}

int vesk_compare_timespec_queue(const struct timespec *a, const struct timespec *b) {
  if (a == nullptr || b == nullptr) return 0;
  if (b->tv_sec != a->tv_sec) return b->tv_sec < a->tv_sec ? 1 : -1;
  if (b->tv_nsec != a->tv_nsec) return b->tv_nsec < a->tv_nsec ? 1 : -1;
  return 0;
}

int vesk_check_exclude_list(void) {
  if (!g_exclude_on || g_exclude == nullptr || vesk_get_params_new_numb() <= 0) return 0;
  char base[PATH_SIZE];
  script_base(base, sizeof base, "/");
  const JitPattern *jit = vesk_jit_for_compiled(g_exclude, EXCLUDE_OPTIONS);
  // The library's own character tables: a pattern compiled elsewhere may name tables at an
  // address of the process that compiled it, which pcre_exec would follow.
  pcre_extra own_tables{};
  own_tables.flags = PCRE_EXTRA_TABLES;
  own_tables.tables = nullptr;
  int32_t index = 0, length = 0;
  while (const char *param = vesk_get_params_new(&index, &length)) {
    if (length <= 0) continue;
    char real[PATH_SIZE];
    const char *subject = param;
    int subject_length = length;
    if (vesk_translate_to_real_path(param, base, real, sizeof real) == 0) {
      subject = real;
      subject_length = static_cast<int>(std::strlen(real));
    }
    if (jit != nullptr && vesk_jit_rules_out(jit, subject, subject_length)) continue;
    int ovector[OVECTOR_SIZE];
    if (pcre_exec(reinterpret_cast<const pcre *>(g_exclude), &own_tables, subject, subject_length, 0, EXCLUDE_OPTIONS,
                  ovector, OVECTOR_SIZE) > 0)
      return 1;
  }
  return 0;
}

int vesk_check_null_file_size(const char *path) {
  if (path == nullptr || path[0] == '\0') return 1;
  char base[PATH_SIZE];
  script_base(base, sizeof base, "");
  char real[PATH_SIZE];
  const char *file = vesk_translate_to_real_path(path, base, real, sizeof real) == 0 ? real : path;
  struct stat st {};
  return (stat(file, &st) == 0 && st.st_size != 0) ? 0 : 1;
}

}  // extern "C"
