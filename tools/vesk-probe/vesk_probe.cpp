// vesk-probe: a stand-in for the PHP protection module. It attaches to a storage the way
// the module does, replays a scripted request and prints the check chain's verdict on
// every call, one line each. It uses nothing but the runtime's public C interface.
#include <vesk_runtime.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: vesk-probe [options] REQUEST_FILE\n"
    "\n"
    "Attaches to a rules storage and replays the request in REQUEST_FILE, printing the\n"
    "verdict of the check chain (of the version-2 pattern database when one is attached)\n"
    "on every call.\n"
    "\n"
    "options:\n"
    "  --install-dir DIR    installation directory (default /usr/share/vesk-php-opts/)\n"
    "  --image FILE         attach exactly this rules image (needs the lock file)\n"
    "  --app-id ID          application id that selects the rules whitelist\n"
    "  --danger-dir DIR     danger-mark directory\n"
    "  --exclude-pattern    load and use the combined exclude pattern of DIR\n"
    "  --level N            default minimum level of the calls (default 0)\n"
    "  --group N            default group id of the calls (default 0)\n"
    "  --log                set the log flag on every call by default\n"
    "  --history-limit N    repeat limit of the call history (default 0)\n"
    "  --counters           count rule evaluations and print the counted ids at the end\n";

struct Options {
  const char *install_dir = nullptr;
  const char *image = nullptr;
  const char *app_id = nullptr;
  const char *danger_dir = nullptr;
  bool exclude_pattern = false;
  int32_t level = 0;
  int32_t group = 0;
  int log = 0;
  uint64_t history_limit = 0;
  bool counters = false;
  const char *request = nullptr;
};

struct Call {
  int line = 0;
  std::string function;
  char category = 0;  // 0: the call adds no history entry
  std::vector<std::string> params;
  std::optional<std::string> text;
  int32_t level = 0;
  int32_t group = 0;
  int log = 0;
};

bool parse_int(std::string_view text, long long &out) {
  if (text.empty()) return false;
  std::string copy(text);
  char *end = nullptr;
  errno = 0;
  out = std::strtoll(copy.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

bool parse_int32(std::string_view text, int32_t &out) {
  long long v = 0;
  if (!parse_int(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Values are written with C-style escapes: \\ \n \r \t \xHH.
bool unescape(std::string_view in, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        if (i + 2 >= in.size()) return false;
        const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

// A text printed between double quotes, with the same escapes.
std::string quoted(const char *text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const unsigned char c : std::string_view(text)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

void print_result(const char *what, int number, const std::string &subject, const CheckResult &r,
                  const char *text) {
  std::printf("%s %d %s: detected=%d kind=%d rule_id=%d recognizer=%s block_level=%d description=%s", what,
              number, subject.c_str(), r.detected, r.kind, r.rule_id, quoted(r.recognizer).c_str(), r.block_level,
              quoted(r.description).c_str());
  if (text != nullptr) std::printf(" text=%s", quoted(text).c_str());
  std::printf("\n");
}

// Under a version-2 pattern database the module checks a call with its function's entry.
std::map<std::string, const PdEntry *> g_pd_entries;

void note_pd_entry(const char *name, const char *, int, int, const PdEntry *entry) {
  if (name != nullptr && entry != nullptr) g_pd_entries.emplace(name, entry);
}

void check_call(CheckResult *result, const Call &call, char *text, size_t length) {
  if (vesk_get_database_version() == VESK_DB_PATTERN_V2) {
    const auto it = g_pd_entries.find(call.function);
    vesk_pd_database_check(result, it == g_pd_entries.end() ? nullptr : it->second, text, length, call.log,
                           call.level, call.group);
  } else {
    vesk_check_chain(nullptr, result, call.log, call.function.c_str(), text, length, call.level, call.group);
  }
}

class Replay {
 public:

  void run_call(const Call &call) {
    vesk_free_func_params_new();
    for (const std::string &p : call.params) {
      if (vesk_add_func_param_value_add_new(p.c_str(), static_cast<int32_t>(p.size())) != 0) {
        std::fprintf(stderr, "vesk-probe: line %d: more parameters than the runtime holds\n", call.line);
        break;
      }
    }
    if (call.category != 0)
      vesk_queue_buffer_add(call.category);
    else
      vesk_queue_buffer_anyop();

    CheckResult result;
    const char *shown = nullptr;
    if (call.text) {
      // An explicit text stands in for the call history; it is the chain's to mark.
      std::vector<char> text(call.text->begin(), call.text->end());
      text.push_back('\0');
      check_call(&result, call, text.data(), call.text->size());
      explicit_text_ = text.data();
      shown = explicit_text_.c_str();
    } else {
      check_call(&result, call, vesk_queue_buffer_string(), static_cast<size_t>(vesk_queue_buffer_string_len()));
      shown = vesk_queue_buffer_string();
    }
    print_result("call", ++calls_, call.function, result, shown);
  }

  void run_rinit(int32_t level, int32_t group, int log, const std::string &path) {
    CheckResult result;
    vesk_check_chain_rinit(&result, log, level, group, path.empty() ? nullptr : path.c_str());
    print_result("rinit", ++calls_, path.empty() ? std::string("-") : path, result, nullptr);
  }

  void set_script(const std::string &name) {
    // The runtime memoises per-script lookups on the pointer the name was set from, so
    // every script line gets a pointer of its own that lives to the end of the replay.
    names_.push_back(name);
    vesk_set_cur_php_fname(names_.back().c_str(), nullptr, 1);
  }

  const std::string &script() const {
    static const std::string none;
    return names_.empty() ? none : names_.back();
  }

 private:
  std::deque<std::string> names_;
  std::string explicit_text_;
  int calls_ = 0;
};

int fail_line(int line, const char *message) {
  std::fprintf(stderr, "vesk-probe: line %d: %s\n", line, message);
  return 1;
}

// Replays the request file. Directives, one a line ("#" starts a comment line):
//   script PATH              the running script (also starts a new lookup of its rules)
//   server NAME=VALUE        a server variable of the request
//   rinit [LEVEL [GROUP]]    the start-of-request check of the running script
//   call FUNCTION [CATEGORY] a hooked call; CATEGORY is its history character ("-": none)
//   param VALUE              a parameter of the latest call (escapes \\ \n \r \t \xHH)
//   text VALUE               test VALUE instead of the call history
//   level N / group N / log 0|1   the latest call's minimum level, group id, log flag
//   reset-history            empty the call history
int replay(const Options &options, std::istream &in) {
  Replay replay;
  std::optional<Call> pending;
  auto flush = [&] {
    if (pending) replay.run_call(*pending);
    pending.reset();
  };
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    std::string_view text(raw);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty() || text.front() == '#') continue;
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);

    if (word == "param" || word == "text" || word == "level" || word == "group" || word == "log") {
      if (!pending) return fail_line(line, "call attribute without a call");
      if (word == "param" || word == "text") {
        std::string value;
        if (!unescape(rest, value)) return fail_line(line, "bad escape in value");
        if (word == "param")
          pending->params.push_back(std::move(value));
        else
          pending->text = std::move(value);
      } else {
        int32_t n = 0;
        if (!parse_int32(rest, n)) return fail_line(line, "expected a number");
        if (word == "level") pending->level = n;
        if (word == "group") pending->group = n;
        if (word == "log") pending->log = n != 0;
      }
      continue;
    }
    flush();
    if (word == "call") {
      const std::size_t sep = rest.find(' ');
      Call call;
      call.line = line;
      call.function = std::string(rest.substr(0, sep));
      if (call.function.empty()) return fail_line(line, "call without a function name");
      const std::string_view category = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
      if (category.size() > 1) return fail_line(line, "a category is one character");
      if (category.size() == 1 && category != "-") call.category = category[0];
      call.level = options.level;
      call.group = options.group;
      call.log = options.log;
      pending = std::move(call);
    } else if (word == "script") {
      if (rest.empty()) return fail_line(line, "script without a path");
      replay.set_script(std::string(rest));
    } else if (word == "server") {
      if (rest.find('=') == std::string_view::npos) return fail_line(line, "expected NAME=VALUE");
      vesk_add_value_to_global_server(rest.data(), static_cast<int32_t>(rest.size()));
    } else if (word == "rinit") {
      int32_t level = options.level, group = options.group;
      const std::size_t sep = rest.find(' ');
      if (!rest.empty() && !parse_int32(rest.substr(0, sep), level)) return fail_line(line, "expected a level");
      if (sep != std::string_view::npos && !parse_int32(rest.substr(sep + 1), group))
        return fail_line(line, "expected a group id");
      replay.run_rinit(level, group, options.log, replay.script());
    } else if (word == "reset-history") {
      vesk_queue_buffer_init(options.history_limit);
    } else {
      return fail_line(line, "unknown directive");
    }
  }
  flush();
  return 0;
}

bool parse_options(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](const char *&out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto number = [&](auto &out) {
      const char *v = nullptr;
      long long n = 0;
      if (!value(v) || !parse_int(v, n)) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(n);
      return true;
    };
    bool ok = true;
    if (a == "--install-dir") ok = value(o.install_dir);
    else if (a == "--image") ok = value(o.image);
    else if (a == "--app-id") ok = value(o.app_id);
    else if (a == "--danger-dir") ok = value(o.danger_dir);
    else if (a == "--exclude-pattern") o.exclude_pattern = true;
    else if (a == "--level") ok = number(o.level);
    else if (a == "--group") ok = number(o.group);
    else if (a == "--log") o.log = 1;
    else if (a == "--history-limit") ok = number(o.history_limit);
    else if (a == "--counters") o.counters = true;
    else if (!a.empty() && a[0] == '-' && a != "-") ok = false;
    else if (o.request == nullptr) o.request = argv[i];
    else ok = false;
    if (!ok) return false;
  }
  return o.request != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::ifstream file;
  std::istream *in = &std::cin;
  if (std::string_view(options.request) != "-") {
    file.open(options.request);
    if (!file) {
      std::fprintf(stderr, "vesk-probe: cannot read %s\n", options.request);
      return 1;
    }
    in = &file;
  }
  if (options.install_dir != nullptr && vesk_set_install_dir(options.install_dir) != 0) {
    std::fprintf(stderr, "vesk-probe: installation directory name too long\n");
    return 1;
  }
  AttachOptions attach{options.image, options.app_id};
  const int rc = vesk_make_global_copy(&attach);
  if (rc != VESK_ATTACH_OK) {
    std::fprintf(stderr, "vesk-probe: attach failed with code %d\n", rc);
    return 2;
  }
  std::printf("attached %s\n", vesk_get_current_db_path());
  vesk_pd_database_func_foreach(note_pd_entry);
  if (options.danger_dir != nullptr) vesk_set_malware_directory_config(options.danger_dir);
  if (options.exclude_pattern) {
    vesk_set_exclude_list_opt(1);
    vesk_load_exclude_list(nullptr);
  }
  if (options.counters) vesk_counter_saver_set_active(1, 1);
  vesk_queue_buffer_init(options.history_limit);

  const int status = replay(options, *in);

  if (options.counters) {
    std::printf("counted");
    uint32_t position = 0;
    while (const VeskCounterSlot *slot = vesk_counter_saver_iterate(&position)) std::printf(" %u", slot->id);
    std::printf("\n");
  }
  vesk_free_func_params_new();
  vesk_clean_global_server();
  vesk_reset_cur_php_fname();
  vesk_free_exclude_list();
  vesk_set_malware_directory_config(nullptr);
  vesk_free_global_copy();
  vesk_free_wl_buffer();
  return status;
}
