// Every command on a full disk, at a range of free space from none to enough: each run
// either succeeds with whole outputs, or fails with its write-failure message and leaves the
// directory exactly as it found it (no temporary file, every earlier file byte for byte).
//
// The disk is a size-limited tmpfs mounted in a private mount namespace of the run, so the
// host never sees it. Where mounting is refused (no privilege for it), a file-size limit with
// SIGXFSZ ignored stands in: it stops writes the same way, but per file, not for the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "install_faults.h"
#include "rules_sources.h"
#include "tool_runner.h"

namespace install_faults {
namespace {

using vesk_test::TempDir;

constexpr uint64_t PAGE = 4096;
constexpr int OLD_BASE = 1000;
constexpr int NEW_BASE = 2000;
constexpr const char *FILLER = ".filler";

enum class Limit { tmpfs, file_size };

uint64_t pages(uint64_t bytes) { return (bytes + PAGE - 1) / PAGE; }

// The child of a run: a private mount namespace, so that nothing mounted in it reaches the
// host, with a tmpfs of size bytes at mount_point. False with errno when either is refused.
bool private_tmpfs(const fs::path &mount_point, uint64_t size) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string data = "size=" + std::to_string(size);
  return mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) == 0;
}

// Whether this machine lets a test mount its own tmpfs; the reason when it does not.
const std::string &mount_refused() {
  static const std::string reason = [] {
    TempDir point;
    // The child ends with the errno of the refusal (0: mounted).
    const vesk_test::RunResult r = vesk_test::run_child(
        {}, [&] { _exit(private_tmpfs(point.path, 64 * 1024) ? 0 : errno); }, vesk_test::Streams::inherit);
    return r.status == 0 ? std::string() : std::string("mounting a tmpfs is refused here: ") + std::strerror(r.status);
  }();
  return reason;
}

// Fills the file system of dir to the last page, then frees `room` bytes (whole pages).
bool fill_leaving(const fs::path &dir, uint64_t room) {
  const int fd = open((dir / FILLER).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> chunk(64 * 1024, 'f');
  uint64_t written = 0;
  for (;;) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    written += static_cast<uint64_t>(n);
  }
  const bool ok = written >= room && ftruncate(fd, static_cast<off_t>(written - room)) == 0;
  close(fd);
  return ok;
}

struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when the run could not be set up
  std::string out, err;
  std::map<std::string, std::string> files;  // what the directory holds afterwards
};

// Runs the tool with args in a copy of source where `room` more bytes fit: on a tmpfs that
// holds the copy and room bytes more, or, with Limit::file_size, under a limit of room
// bytes per file.
Outcome run_with_room(const fs::path &source, const std::vector<std::string> &args, uint64_t room, Limit limit) {
  TempDir work, result, after;
  Outcome o;
  uint64_t copy_size = 0;
  for (const auto &[name, content] : files_of(source)) copy_size += pages(content.size()) * PAGE;
  const vesk_test::RunResult setup = vesk_test::run_child(
      {},
      [&] {
        if (limit == Limit::tmpfs) {
          // Room for the filler's own first page as well.
          if (!private_tmpfs(work.path, copy_size + room + 16 * PAGE)) _exit(125);
        }
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(source, ec))
          if (!fs::copy_file(entry.path(), work / entry.path().filename(), ec)) _exit(125);
        if (limit == Limit::tmpfs && !fill_leaving(work.path, room)) _exit(125);
        const vesk_test::RunResult tool = vesk_test::run_child(work.path, [&] {
          if (limit == Limit::file_size) {
            const rlimit l{room, room};
            if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(125);
          }
          const std::vector<std::string> command = vesk_test::tool_command(options().tool, args);
          vesk_test::exec_program(command.front(), {command.begin() + 1, command.end()});
        });
        // The tmpfs goes with this process's namespace: keep what it holds.
        for (const auto &entry : fs::directory_iterator(work.path, ec))
          if (entry.path().filename() != FILLER) fs::copy_file(entry.path(), after / entry.path().filename(), ec);
        result.write("out", tool.out);
        result.write("err", tool.err);
        result.write("status", std::to_string(tool.status));
      },
      vesk_test::Streams::inherit);
  if (setup.status != 0) return o;
  o.status = std::stoi(result.read("status"));
  o.out = result.read("out");
  o.err = result.read("err");
  o.files = files_of(after.path);
  return o;
}

// A directory of sources with the outputs of earlier runs under their final names: the
// image and its dump, and the per-script files of other scripts.
struct Installed {
  TempDir dir;
  Installed() {
    dir.write("rules.yaml", vesk_test::DANGER_LIST_RULES);
    dir.write("suspicious_files_list.uploads", DANGER_LIST);
    dir.write("old.yaml", script_rules(0, options().scripts, OLD_BASE));
    for (std::vector<std::string> args :
         {std::vector<std::string>{"mkbin"}, {"mkdump", ".rules", "d.rulesdump"}, {"mksbins", "old.yaml"}}) {
      auto r = vesk_test::run_in(dir.path, options().tool, args);
      EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
    }
    fs::remove(dir / "old.yaml");
    dir.write("new.yaml", script_rules(1, options().scripts, NEW_BASE));
  }
};

struct Command {
  std::vector<std::string> args;
  int status;                             // of a failure
  std::string out;                        // of a failure
  std::vector<std::string> write_errors;  // standard error of a failure: one of these
  // Breaches of a successful run's outputs.
  std::vector<std::string> (*check_success)(const Outcome &, const Installed &);
};

std::vector<std::string> image_in_place(const Outcome &o, const Installed &) {
  std::vector<std::string> breaches;
  TempDir check;
  check.write(".rules", o.files.count(".rules") ? o.files.at(".rules") : "");
  if (!restores(check / ".rules")) breaches.push_back(".rules does not restore");
  return breaches;
}

std::vector<std::string> dump_in_place(const Outcome &o, const Installed &in) {
  const std::string image = in.dir.read(".rules");
  uint64_t length = 0;
  std::memcpy(&length, image.data() + 1, sizeof length);
  if (!o.files.count("d.rulesdump") || o.files.at("d.rulesdump").size() != 32 + length)
    return {"d.rulesdump is not 32 + " + std::to_string(length) + " bytes"};
  return {};
}

std::vector<std::string> scripts_in_place(const Outcome &o, const Installed &) {
  TempDir check;
  for (const auto &[name, content] : o.files) check.write(name, content);
  const auto now = script_set(1, options().scripts);
  auto breaches = per_script_breaches(check.path, now, now, NEW_BASE);
  if (!read_script_list(check / "autorules.slist").count(script_name(options().scripts)))
    breaches.push_back("the new list is not live");
  return breaches;
}

// Bytes of the temporary files a successful run writes (each rounded to whole pages), and
// the largest of them.
std::pair<uint64_t, uint64_t> written_by(const Installed &in, const std::vector<std::string> &args) {
  TempDir copy;
  for (const auto &[name, content] : files_of(in.dir.path)) copy.write(name, content);
  std::map<fs::path, fs::file_time_type> before;
  for (const auto &entry : fs::directory_iterator(copy.path)) before[entry.path()] = entry.last_write_time();
  auto r = vesk_test::run_in(copy.path, options().tool, args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Written: new, or written again (a build may come out byte for byte as before).
  uint64_t total = 0, largest = 0;
  for (const auto &entry : fs::directory_iterator(copy.path)) {
    if (before.count(entry.path()) && before.at(entry.path()) == entry.last_write_time()) continue;
    total += pages(entry.file_size()) * PAGE;
    largest = std::max<uint64_t>(largest, entry.file_size());
  }
  return {total, largest};
}

// The levels of room tried: from none to enough, `count` of them, evenly spread.
std::vector<uint64_t> levels(uint64_t enough, uint64_t step, uint64_t lowest, int count) {
  std::vector<uint64_t> rooms;
  const uint64_t steps = (enough - lowest + step - 1) / step;
  for (int i = 0; i < count; ++i) {
    const uint64_t at = lowest + (steps * static_cast<uint64_t>(i) / static_cast<uint64_t>(count - 1)) * step;
    if (rooms.empty() || rooms.back() != at) rooms.push_back(at);
  }
  return rooms;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &line : lines) text += "  " + line + "\n";
  return text;
}

TEST(FullDisk, EveryCommandFailsCleanlyOrSucceedsWhole) {
  const bool tmpfs = mount_refused().empty();
  const Limit limit = tmpfs ? Limit::tmpfs : Limit::file_size;
  std::cout << (tmpfs ? "full disk: a size-limited tmpfs in a private mount namespace\n"
                      : "full disk: " + mount_refused() + "; a file-size limit (SIGXFSZ ignored) instead\n");
  const std::string no_room = std::strerror(tmpfs ? ENOSPC : EFBIG);
  const std::string bin_creation = "Something wrong on bin creation\n";
  const Command commands[] = {
      {{"mkbin"}, 255, "[0157] Child exited with code 255\n", {"[0156] " + bin_creation}, image_in_place},
      {{"mkdump", ".rules", "d.rulesdump"},
       1,
       "Create d.rulesdump [d.rulesdump.tmp] file... fail\n",
       {"write(): " + no_room + "\n"},
       dump_in_place},
      {{"mksbins", "new.yaml"},
       255,
       "[0175] Child exited with code 255\n",
       {"[0169] " + bin_creation, "[0174] " + bin_creation},
       scripts_in_place},
  };
  Installed in;
  const auto found = files_of(in.dir.path);
  for (const Command &c : commands) {
    SCOPED_TRACE(c.args[0]);
    const auto [total, largest] = written_by(in, c.args);
    // On the tmpfs the room is the disk's, in whole pages; under the limit it is per file,
    // and the smallest one still holds the tool's messages.
    const std::vector<uint64_t> rooms =
        tmpfs ? levels(total + PAGE, PAGE, 0, options().levels) : levels(largest + 1, 1, 512, options().levels);
    int clean = 0, whole = 0, broken_levels = 0;
    std::vector<std::string> broken;
    for (uint64_t room : rooms) {
      const Outcome o = run_with_room(in.dir.path, c.args, room, limit);
      ASSERT_NE(o.status, -1) << "the run could not be set up";
      const std::string at = c.args[0] + " with room for " + std::to_string(room) + " bytes: ";
      std::vector<std::string> wrong;
      if (o.status == 0) {
        wrong = c.check_success(o, in);
        for (const auto &[name, content] : o.files)
          if (name.ends_with(".raw") || name.ends_with(".tmp")) wrong.push_back(name + " left behind");
        ++whole;
        broken_levels += !wrong.empty();
        for (const auto &w : wrong) broken.push_back(at + w);
        continue;
      }
      if (o.status != c.status) wrong.push_back("status " + std::to_string(o.status));
      if (o.out != c.out) wrong.push_back("output \"" + o.out + "\"");
      if (std::find(c.write_errors.begin(), c.write_errors.end(), o.err) == c.write_errors.end())
        wrong.push_back("message \"" + o.err + "\"");
      for (const auto &[name, content] : o.files)
        if (!found.count(name)) wrong.push_back(name + " left behind (" + std::to_string(content.size()) + " bytes)");
      for (const auto &[name, content] : found)
        if (!o.files.count(name) || o.files.at(name) != content) wrong.push_back(name + " changed");
      for (const auto &w : wrong) broken.push_back(at + w);
      if (wrong.empty()) ++clean;
      broken_levels += !wrong.empty();
    }
    EXPECT_TRUE(broken.empty()) << joined(broken);
    // The levels reach from too little room to enough.
    EXPECT_GT(whole, 0) << "no level was enough";
    EXPECT_LT(whole, static_cast<int>(rooms.size())) << "no level was too little";
    std::cout << c.args[0] << ": " << rooms.size() << " levels of room, " << clean << " clean failures, " << whole
              << " whole successes, " << broken_levels << " broken\n";
  }
}

}  // namespace
}  // namespace install_faults
