// Storage attach: the choice between the installed storages, the locked restore, the root
// record, the rules whitelist and the release, against storages built by the tool.
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attach.h"
#include "attach_support.h"
#include "brp_alloc.h"
#include "built_image.h"
#include "compiled_pattern.h"
#include "global_data.h"
#include "image.h"
#include "mmap_dump.h"
#include "vesk_build_config.h"
#include "vesk_runtime.h"
#include "whitelist.h"

namespace {

using namespace attach_test;

// The two signature versions differ so that a test can tell from the attached root which image the
// attach took, whatever path it reports.
constexpr long SIGNS_A = 111;
constexpr long SIGNS_B = 222;

// A null image_path leaves the choice to the attach, which looks at the installed storages; a null
// app_id selects the plain rules_whitelist file.
AttachOptions options(const char *image_path, const char *app_id) {
  AttachOptions o;
  o.image_path = image_path;
  o.app_id = app_id;
  return o;
}

// An image whose region holds data but no root record: no pointer table at all, or a
// table whose entry 0 was never set.
void write_rootless_image(const fs::path &path, bool with_table) {
  // ASSERT_* returns from the function it stands in, so a failure here ends just the lambda. The
  // same holds for the ASSERT in the helper itself, which is why both return void.
  const auto fill = [&](void *region) {
    ASSERT_NE(brp_strdup(region, "no root here"), nullptr);
    if (with_table) {
      // A table of one entry is made and entry 0 is left unset. Entry 0 is where these tests look
      // up the root with brp_get_pointer_with_number, so the table exists but leads to no record.
      ASSERT_EQ(brp_make_pointers_table(region, 1), 0);
    }
  };
  ASSERT_TRUE(vesk_test::write_built_image(path, 4096, fill));
}

// Root and region have to be tested separately: vesk_restore_dump leaves a region without a root,
// and the pattern database form gives a root without a region. The remaining section shortcuts are
// checked in SectionShortcutsPointIntoTheRoot.
bool nothing_attached() {
  return vesk_get_global_data() == nullptr && vesk_attached_region() == nullptr &&
         vesk_attached_transformators() == nullptr && vesk_attached_exclude_files() == nullptr;
}

// ---- storage choice ------------------------------------------------------------------

// Times compare with their nanoseconds: two builds within one second are told apart.
TEST(StorageChoice, NewerCandidateWinsAndATakesATie) {
  // The nanosecond members come last and default to 0, so rows that differ by whole seconds can
  // leave them out.
  struct Case {
    const char *what;
    bool a, b;
    time_t a_time, b_time;
    long signs;
    const char *image;
    long a_ns = 0, b_ns = 0;
  };
  // The rows that prove the nanoseconds count are those where B wins within one second. With A at
  // 200000000 ns and B at 500000000 ns, a comparison of seconds would see a tie and take A, yet
  // SIGNS_B is expected. A time of 0 belongs to a file that the row does not install.
  const Case cases[] = {
      {"A alone", true, false, BASE_TIME, 0, SIGNS_A, VESK_IMAGE_A},
      {"B alone", false, true, 0, BASE_TIME, SIGNS_B, VESK_IMAGE_B},
      {"equal times", true, true, BASE_TIME, BASE_TIME, SIGNS_A, VESK_IMAGE_A},
      {"A newer", true, true, BASE_TIME + 1, BASE_TIME, SIGNS_A, VESK_IMAGE_A},
      {"B newer", true, true, BASE_TIME, BASE_TIME + 1, SIGNS_B, VESK_IMAGE_B},
      {"equal to the nanosecond", true, true, BASE_TIME, BASE_TIME, SIGNS_A, VESK_IMAGE_A, 300, 300},
      {"A newer within the second", true, true, BASE_TIME, BASE_TIME, SIGNS_A, VESK_IMAGE_A, 500000000, 200000000},
      {"B newer within the second", true, true, BASE_TIME, BASE_TIME, SIGNS_B, VESK_IMAGE_B, 200000000, 500000000},
      {"B a nanosecond newer", true, true, BASE_TIME, BASE_TIME, SIGNS_B, VESK_IMAGE_B, 999999998, 999999999},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row: the destructor of the previous one has released its storage,
    // so a row cannot pass on what an earlier row left attached.
    InstallDir dir;
    dir.add_lock();
    if (c.a) dir.put(built_image(SIGNS_A), VESK_IMAGE_A, c.a_time, c.a_ns);
    if (c.b) dir.put(built_image(SIGNS_B), VESK_IMAGE_B, c.b_time, c.b_ns);
    ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
    EXPECT_EQ(vesk_get_database_version(), VESK_DB_STORAGE);
    EXPECT_EQ(vesk_get_current_db_sig(), c.signs);
    EXPECT_EQ(vesk::by_value(vesk_get_global_data()->signs), c.signs);
    EXPECT_STREQ(vesk_get_current_db_path(), dir.str(c.image).c_str());
    EXPECT_NE(vesk_attached_region_release(), nullptr);
    // The release callback shows which form was attached: mmapdumpfile_free belongs to a mapped
    // dump, so any other non-null callback means that the image was restored.
    EXPECT_NE(vesk_attached_region_release(), mmapdumpfile_free);
  }
}

// A dump made from the image before it was rebuilt within the same second is older by
// its nanoseconds only.
TEST(StorageChoice, DumpIsUsedOnlyWhenAtLeastAsNewAsItsImage) {
  // Half a second leaves room on both sides, so a dump can be older or newer than its image while
  // both carry the same second.
  constexpr long IMAGE_NS = 500000000;
  struct Case {
    const char *what;
    int dump_offset;  // seconds relative to the image
    bool lock;
    int result;
    bool from_dump;
    long dump_ns = IMAGE_NS;
  };
  // In the last row the dump has 0 ns and the image 500000000 ns in the same second, so the dump
  // is stale although the seconds are equal. In rows without a lock file success can come from the
  // dump alone, because an image is not restored without the lock.
  const Case cases[] = {
      {"dump a second newer, no lock file", +1, false, VESK_ATTACH_OK, true},
      {"dump as new as the image, no lock file", 0, false, VESK_ATTACH_OK, true},
      {"dump a nanosecond newer, no lock file", 0, false, VESK_ATTACH_OK, true, IMAGE_NS + 1},
      {"dump a second older: image under the lock", -1, true, VESK_ATTACH_OK, false},
      {"dump a second older, no lock file", -1, false, VESK_ATTACH_NO_STORAGE, false},
      {"dump older within the second: image under the lock", 0, true, VESK_ATTACH_OK, false, IMAGE_NS - 1},
      {"dump older within the second, no lock file", 0, false, VESK_ATTACH_NO_STORAGE, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    InstallDir dir;
    if (c.lock) dir.add_lock();
    dir.put(built_image(SIGNS_B), VESK_IMAGE_B, BASE_TIME, IMAGE_NS);
    // The image has to be in place first, since mkdump reads it from this directory. The time is
    // set after the tool has run and replaces the time at which the dump was really written.
    dir.dump(VESK_IMAGE_B, VESK_DUMP_B, BASE_TIME + c.dump_offset, c.dump_ns);
    ASSERT_EQ(vesk_make_global_copy(nullptr), c.result);
    if (c.result != VESK_ATTACH_OK) {
      EXPECT_TRUE(nothing_attached());
      // After a refusal there is no root, and the checks below would dereference a null pointer.
      continue;
    }
    const GlobalData *root = vesk_get_global_data();
    EXPECT_EQ(vesk::by_value(root->signs), SIGNS_B);
    // Two independent signs must agree on the form: the root's address lies in the range recorded
    // in the dump's header, and the release callback is the one for mapped dumps.
    EXPECT_EQ(inside_dump(root, dir / VESK_DUMP_B), c.from_dump);
    EXPECT_EQ(vesk_attached_region_release() == mmapdumpfile_free, c.from_dump);
    // The reported path is that of the image even when its dump was mapped.
    EXPECT_STREQ(vesk_get_current_db_path(), dir.str(VESK_IMAGE_B).c_str());
  }
}

TEST(StorageChoice, LoneDumpWithoutItsImageIsNotUsed) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_B), VESK_IMAGE_B);
  dir.dump(VESK_IMAGE_B, VESK_DUMP_B, BASE_TIME + 1);
  // The image is needed to make the dump and is removed afterwards. The lock file is present and
  // the dump was the newer of the two, so the missing image is the one reason left for the
  // refusal.
  fs::remove(dir / VESK_IMAGE_B);
  EXPECT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_NO_STORAGE);
  EXPECT_TRUE(nothing_attached());
}

// A dump whose header no longer fits its region is not mapped: as for any dump that does
// not map, the attach restores the image under the lock, and without a lock file there is
// no storage at all.
TEST(StorageChoice, DumpWithADamagedHeaderFallsBackToTheImage) {
  for (const DumpHeaderEdit &edit : DUMP_HEADER_EDITS) {
    for (const bool lock : {true, false}) {
      SCOPED_TRACE(testing::Message() << edit.what << (lock ? ", lock file" : ", no lock file"));
      InstallDir dir;
      if (lock) dir.add_lock();
      dir.put(built_image(SIGNS_B), VESK_IMAGE_B);
      dir.dump(VESK_IMAGE_B, VESK_DUMP_B, BASE_TIME + 1);
      edit_dump_header(dir / VESK_DUMP_B, edit);
      // Rewriting the file gave it the current time. This puts back the time one second after the
      // image, so the header is all that sets this dump apart from a usable one.
      set_mtime(dir / VESK_DUMP_B, BASE_TIME + 1);
      // Without a lock file the image cannot stand in for the dump, so the same damage ends in no
      // storage instead of a restored image.
      if (!lock) {
        EXPECT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_NO_STORAGE);
        EXPECT_TRUE(nothing_attached());
        continue;
      }
      ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
      EXPECT_EQ(vesk::by_value(vesk_get_global_data()->signs), SIGNS_B);
      EXPECT_NE(vesk_attached_region_release(), mmapdumpfile_free);
    }
  }
}

TEST(StorageChoice, RestoreFromOptionsHandsTheStorageToItsCaller) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  vesk_storage_free_cb release = nullptr;
  void *storage = vesk_restore_from_options(&release);
  ASSERT_NE(storage, nullptr);
  ASSERT_NE(release, nullptr);
  // The runtime's own state stays untouched: this call returns the storage to its caller and
  // attaches nothing.
  EXPECT_TRUE(nothing_attached());
  const auto *root = static_cast<const GlobalData *>(brp_get_pointer_with_number(storage, 0));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(vesk::by_value(root->signs), SIGNS_A);
  // The caller owns this storage and has to release it through the callback it was given. The
  // directory's destructor releases just what is attached to the runtime.
  release(storage);

  fs::remove(dir / VESK_IMAGE_A);
  // release still holds the callback of the first call here, so the null check below proves that a
  // failed restore clears it and leaves no stale callback behind.
  EXPECT_EQ(vesk_restore_from_options(&release), nullptr);
  EXPECT_EQ(release, nullptr);
}

// ---- locked restore --------------------------------------------------------------------

TEST(LockedRestore, MissingLockFileBlocksImagesOnly) {
  InstallDir dir;  // no lock file
  dir.put(built_image(SIGNS_B), VESK_IMAGE_B);
  const std::string image = dir.str(VESK_IMAGE_B);
  AttachOptions explicit_image = options(image.c_str(), nullptr);
  // An explicitly named image reports the missing lock file by its own code, while the choice
  // among installed storages further down reports the same situation as no storage.
  EXPECT_EQ(vesk_make_global_copy(&explicit_image), VESK_ATTACH_NO_LOCK_FILE);
  EXPECT_TRUE(nothing_attached());
  EXPECT_EQ(vesk_restore_dump(image.c_str(), VESK_SCRAMBLE_KEY), VESK_ATTACH_NO_LOCK_FILE);
  EXPECT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_NO_STORAGE);
  EXPECT_TRUE(nothing_attached());

  // A dump with the same time as its image is new enough. Nothing else changed since the refusal
  // above, so the dump is what makes the attach work without a lock file.
  dir.dump(VESK_IMAGE_B, VESK_DUMP_B, BASE_TIME);
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  EXPECT_TRUE(inside_dump(vesk_get_global_data(), dir / VESK_DUMP_B));
}

TEST(LockedRestore, ExplicitImageIsRestoredToTheHeap) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), "elsewhere.rules");
  // Candidates that the explicit path must not fall back to.
  dir.put(built_image(SIGNS_B), VESK_IMAGE_B);
  // The path is kept in a string that outlives the calls, so the pointer put into the options
  // stays valid.
  const std::string image = dir.str("elsewhere.rules");
  AttachOptions o = options(image.c_str(), nullptr);
  ASSERT_EQ(vesk_make_global_copy(&o), VESK_ATTACH_OK);
  EXPECT_EQ(vesk_get_current_db_sig(), SIGNS_A);
  EXPECT_STREQ(vesk_get_current_db_path(), image.c_str());
  // Released before the next attempt, because nothing_attached below would otherwise see the
  // storage of this first attach.
  vesk_free_global_copy();

  const std::string missing = dir.str("missing.rules");
  o = options(missing.c_str(), nullptr);
  // VESK_IMAGE_B is installed and the lock file exists, so a fallback would succeed with SIGNS_B.
  // The refusal shows that an explicit path is taken alone.
  EXPECT_EQ(vesk_make_global_copy(&o), VESK_ATTACH_NO_STORAGE);
  EXPECT_TRUE(nothing_attached());
}

// A child process that takes the lock file's exclusive lock and then runs hold (by default:
// keeps the lock until it is ended); its pid once it holds the lock, or -1.
template <class Hold>
pid_t hold_exclusive_lock(const std::string &lock_path, Hold hold) {
  // The pipe tells the parent when the lock is held. Without it the parent could start its attach
  // before the child had locked anything.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  // The lock has to belong to another process: fcntl locks do not conflict within one process, and
  // a child does not inherit those of its parent. So the child opens the file and takes the lock
  // itself.
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(lock_path.c_str(), O_RDWR);
    // The zeroed start and length make the range run from the beginning to the end of the file,
    // however long it is, which also covers the empty lock file.
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    // A write lock needs a descriptor open for writing, hence O_RDWR above. F_SETLK fails at once
    // instead of waiting, and _exit keeps the child from running the exit handlers and flushing
    // the stdio buffers it copied from the test process.
    if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0) _exit(1);
    if (write(ready[1], "L", 1) != 1) _exit(1);
    hold();
    _exit(0);  // the lock ends with the process
  }
  // With the parent's write end closed, a child that dies before reporting makes the read return
  // 0. Otherwise the read would wait forever on a pipe that the parent itself holds open.
  close(ready[1]);
  char signal = 0;
  const bool locked = child > 0 && read(ready[0], &signal, 1) == 1;
  close(ready[0]);
  // A child that did not report is ended and reaped here, since the caller gets -1 and has no pid
  // to wait for.
  if (!locked && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return locked ? child : -1;
}

pid_t hold_exclusive_lock(const std::string &lock_path) {
  // This hold does not return, as pause comes back after a handled signal and is entered again.
  // The caller therefore has to kill the child and reap it.
  return hold_exclusive_lock(lock_path, [] {
    for (;;) pause();
  });
}

TEST(LockedRestore, ExclusiveLockOfAnotherProcessMakesTheAttachWait) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  const std::string lock_path = dir.str(VESK_LOCK_FILE);
  // Made by the lock holder just before it lets go: an attach that waited finds it.
  const std::string released = dir.str("released");

  const pid_t child = hold_exclusive_lock(lock_path, [&] {
    usleep(400000);
    // If open fails, close gets -1 and fails too, so one check covers both calls. Closing this
    // descriptor keeps the lock, because it belongs to a different file.
    if (close(open(released.c_str(), O_CREAT | O_WRONLY, 0644)) != 0) _exit(1);
  });
  ASSERT_GT(child, 0);

  // The result is kept and compared later, so that the child is reaped even when the attach fails.
  const int rc = vesk_make_global_copy(nullptr);
  // This has to come before waitpid. Once the child has ended the marker exists in any case, and
  // the check could no longer show whether the attach had waited.
  EXPECT_TRUE(fs::exists(released)) << "the attach did not wait for the exclusive lock";
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(rc, VESK_ATTACH_OK);
  EXPECT_EQ(vesk_get_current_db_sig(), SIGNS_A);
}

// The handler does nothing but has to exist: the default action of SIGALRM would end the process,
// and an ignored signal would not interrupt the wait.
void on_alarm(int) {}

TEST(LockedRestore, WaitEndedBySignalGivesFour) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  const pid_t holder = hold_exclusive_lock(dir.str(VESK_LOCK_FILE));
  ASSERT_GT(holder, 0);

  // Without SA_RESTART the signal ends the wait for the lock.
  struct sigaction action = {}, previous = {};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  // The interval stays zero, so the timer fires once, 0.1 seconds after it is set. It has to be
  // armed again before each attach that should be interrupted.
  auto interrupt_soon = [] {
    itimerval timer = {};
    timer.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &timer, nullptr);
  };
  const std::string image = dir.str(VESK_IMAGE_A);
  AttachOptions o = options(image.c_str(), nullptr);
  interrupt_soon();
  EXPECT_EQ(vesk_make_global_copy(&o), VESK_ATTACH_LOCK_FAILED);
  EXPECT_TRUE(nothing_attached());
  interrupt_soon();
  // The same interrupted wait has two results: the explicit image above reports the failed lock,
  // while the choice among installed storages reports no storage.
  EXPECT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_NO_STORAGE);
  EXPECT_TRUE(nothing_attached());

  sigaction(SIGALRM, &previous, nullptr);
  kill(holder, SIGKILL);
  // Waiting for the holder makes sure that it is gone, and its lock with it, before the last
  // attach. That attach uses the same options as the interrupted one and succeeds.
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(vesk_make_global_copy(&o), VESK_ATTACH_OK);
}

TEST(LockedRestore, RestoreDumpKeepsTheImageAsTheStorage) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  const std::string image = dir.str(VESK_IMAGE_A);
  // The key argument is not used: images are read with the build's own key.
  ASSERT_EQ(vesk_restore_dump(image.c_str(), static_cast<unsigned char>(VESK_SCRAMBLE_KEY ^ 0xFF)), VESK_ATTACH_OK);
  void *storage = vesk_attached_region();
  ASSERT_NE(storage, nullptr);
  // The region is in place but no root was set up, so a caller has to fetch the record from entry
  // 0 of the pointer table itself.
  EXPECT_EQ(vesk_get_global_data(), nullptr);
  const auto *root = static_cast<const GlobalData *>(brp_get_pointer_with_number(storage, 0));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(vesk::by_value(root->signs), SIGNS_A);
  vesk_free_global_copy();
  EXPECT_EQ(vesk_attached_region(), nullptr);

  // An image that does not restore leaves no storage, with result 0 all the same.
  const std::string missing = dir.str("missing.rules");
  EXPECT_EQ(vesk_restore_dump(missing.c_str(), VESK_SCRAMBLE_KEY), VESK_ATTACH_OK);
  // The result is no proof of success here; whether a region is attached is what tells the two
  // outcomes apart.
  EXPECT_EQ(vesk_attached_region(), nullptr);
}

// ---- root record ---------------------------------------------------------------------

TEST(RootRecord, StorageWithoutRootGivesThreeAndLeavesNothingAttached) {
  for (bool with_table : {false, true}) {
    SCOPED_TRACE(with_table ? "entry 0 never set" : "no pointer table");
    InstallDir dir;
    dir.add_lock();
    // The image is written under the name the choice looks for, so one file serves both ways in:
    // the choice among installed storages and the explicit path below.
    write_rootless_image(dir / VESK_IMAGE_B, with_table);
    EXPECT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_NO_ROOT);
    EXPECT_TRUE(nothing_attached());
    EXPECT_EQ(vesk_get_current_db_sig(), 0);

    const std::string image = dir.str(VESK_IMAGE_B);
    AttachOptions o = options(image.c_str(), nullptr);
    EXPECT_EQ(vesk_make_global_copy(&o), VESK_ATTACH_NO_ROOT);
    EXPECT_TRUE(nothing_attached());
  }
}

TEST(RootRecord, EmptyInstallationGivesTwo) {
  InstallDir dir;
  // The lock file is there, so the refusal comes from the missing storages and not from the lock.
  dir.add_lock();
  EXPECT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_NO_STORAGE);
  EXPECT_TRUE(nothing_attached());
  EXPECT_EQ(vesk_get_current_db_sig(), 0);
}

TEST(RootRecord, SectionShortcutsPointIntoTheRoot) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  GlobalData *root = vesk_get_global_data();
  // Comparing addresses, not contents, shows that the shortcuts refer to the attached root itself
  // and not to copies.
  EXPECT_EQ(vesk_attached_transformators(), &root->transformators);
  EXPECT_EQ(vesk_attached_black_urls(), &root->black_urls);
  EXPECT_EQ(vesk_attached_writeloggers(), &root->writeloggers);
  EXPECT_EQ(vesk_attached_fp_rules(), &root->fp_rules);
  EXPECT_EQ(vesk_attached_exclude_files(), &root->exclude_files);
  EXPECT_GT(vesk::by_value(root->transformators.node_count), 0u);
  // From here on root points into released storage, so the checks that follow use the accessors
  // alone.
  vesk_free_global_copy();
  EXPECT_TRUE(nothing_attached());
  EXPECT_EQ(vesk_attached_black_urls(), nullptr);
  EXPECT_EQ(vesk_attached_writeloggers(), nullptr);
  EXPECT_EQ(vesk_attached_fp_rules(), nullptr);
}

TEST(RootRecord, EveryStoredPatternIsRetargetedAndMatches) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  // The image round has to come first. Once the dump exists with the image's time, the attach
  // prefers it, and the image would no longer be restored.
  for (bool from_dump : {false, true}) {
    SCOPED_TRACE(from_dump ? "dump" : "image");
    if (from_dump) dir.dump(VESK_IMAGE_A, VESK_DUMP_A, BASE_TIME);
    ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
    GlobalData *root = vesk_get_global_data();
    ASSERT_EQ(inside_dump(root, dir / VESK_DUMP_A), from_dump);
    // Built on this host: every pattern is in this process's form already.
    EXPECT_EQ(vesk_patterns_to_retarget(root), 0u);
    // The count covers every pattern walked over, not just those that needed a change, which is
    // why it is the full number although the line above found none to re-target.
    EXPECT_EQ(vesk_retarget_patterns(root), static_cast<std::size_t>(vesk_test::SMALL_STORAGE_PATTERNS));

    const Rule *rule = root->detectors;
    while (rule != nullptr && rule->id != 1001) rule = rule->next;
    ASSERT_NE(rule, nullptr);
    // pcre_exec wants a multiple of three: of the 30 ints, 20 hold up to ten pairs of offsets and
    // the last 10 are its workspace. A result above 0 is a match, a negative one is no match or an
    // error.
    int vector[30];
    const char *text = "ls -la";
    EXPECT_GT(pcre_exec(reinterpret_cast<const pcre *>(rule->detection_code),
                        reinterpret_cast<const pcre_extra *>(rule->detection_study), text,
                        static_cast<int>(std::strlen(text)), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, vector, 30),
              0);
    vesk_free_global_copy();
  }
}

// A dump is mapped read-only and stays unwritten through the attach and the checks; one
// whose pattern is not in this process's form (here: it names character tables of its
// own) gets that pattern re-targeted in the process's copy only, and is read-only again.
TEST(RootRecord, DumpIsOnlyReadUnlessAPatternNeedsRetargeting) {
  // No lock file is added, so these attaches can succeed through the dump alone.
  InstallDir dir;
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  dir.dump(VESK_IMAGE_A, VESK_DUMP_A, BASE_TIME);
  const fs::path dump = dir / VESK_DUMP_A;
  // The file offset of rule 1001's compiled detection.
  std::size_t code_at = 0;
  {
    storage_free_cb release = nullptr;
    auto *data = static_cast<unsigned char *>(brp_restore_mmap_dump(dump.c_str(), &release));
    ASSERT_NE(data, nullptr);
    const auto *root = static_cast<const GlobalData *>(brp_get_pointer_with_number(data, 0));
    const Rule *rule = root->detectors;
    while (rule != nullptr && rule->id != 1001) rule = rule->next;
    ASSERT_NE(rule, nullptr);
    // The distance from the start of the data plus the 32 header bytes gives the position in the
    // file: a pattern 1000 bytes into the data stands at file offset 1032.
    code_at = static_cast<std::size_t>(rule->detection_code - data) + 32;
    release(data);
  }
  // pcre_maketables allocates new tables, so their address differs from the tables built into the
  // library. They are kept until both rounds are over and then freed with pcre_free.
  const unsigned char *own_tables = pcre_maketables();
  const std::size_t tables_at = vesk_test::tables_field("ls");
  // At offset 0 the pointer would be written over the start of the compiled pattern instead of its
  // tables field.
  ASSERT_NE(tables_at, 0u);
  std::string patched = vesk_test::slurp(dump);
  std::memcpy(patched.data() + code_at + tables_at, &own_tables, sizeof own_tables);

  for (bool needs_retarget : {false, true}) {
    SCOPED_TRACE(needs_retarget ? "pattern with tables of its own" : "as built");
    if (needs_retarget) dir.write(VESK_DUMP_A, patched);
    // Writing the patched dump gave it the current time; both rounds run with a dump exactly as
    // new as its image.
    set_mtime(dump, BASE_TIME);
    const std::string before = vesk_test::slurp(dump);
    ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
    ASSERT_TRUE(inside_dump(vesk_get_global_data(), dump));
    // Zero is right in both rounds, since the count is taken after the attach: in the second one
    // the attach has already re-targeted the patched pattern.
    EXPECT_EQ(vesk_patterns_to_retarget(vesk_get_global_data()), 0u);
    vesk_set_cur_php_fname("/srv/index.php", nullptr, 1);
    char text[] = "ls -la";
    CheckResult result;
    // The check runs the stored pattern before the pages are counted, so a write made by matching
    // would show up as well as one made by the attach.
    vesk_check_chain(nullptr, &result, 0, "system", text, sizeof text - 1, 0, 0);
    EXPECT_EQ(result.rule_id, 1001);

    // Read while the dump is still attached, as the mapping is gone after the release. One "r--p"
    // entry means the whole file has one protection; a part left writable would appear as a
    // mapping of its own.
    const auto mappings = mappings_of(dump);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].perms, "r--p");
    // Only the page of the one re-targeted pattern became the process's own.
    EXPECT_EQ(mappings[0].private_dirty, needs_retarget ? static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0u);
    vesk_free_global_copy();
    // The private mapping keeps the change of the second round in memory, so the file on disk
    // still has the bytes it had before the attach.
    EXPECT_EQ(vesk_test::slurp(dump), before);
  }
  pcre_free(const_cast<unsigned char *>(own_tables));
}

// A write into an attached storage faults: into a dump always, into an image in a
// read-only storage build (the sanitizer run of the suite), so that the suites find every
// write the attach or a check would make.
TEST(RootRecord, WriteIntoTheAttachedStorageFaults) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  for (bool from_dump : {false, true}) {
    SCOPED_TRACE(from_dump ? "dump" : "image");
    if (!from_dump && !VESK_READONLY_STORAGE) continue;
    if (from_dump) dir.dump(VESK_IMAGE_A, VESK_DUMP_A, BASE_TIME);
    ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
    GlobalData *root = vesk_get_global_data();
    ASSERT_EQ(inside_dump(root, dir / VESK_DUMP_A), from_dump);
    // The write runs in a child process that gtest starts, so the test's own storage survives and
    // can be released. The volatile access keeps the compiler from dropping a store that nobody
    // reads.
    EXPECT_DEATH(*reinterpret_cast<volatile unsigned char *>(&root->signs) = 1, "");
    vesk_free_global_copy();
  }
}

// ---- rules whitelist ---------------------------------------------------------------------

TEST(AttachWhitelist, ApplicationIdSelectsThePlainFileOnly) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  // Each file whitelists one rule for all scripts.
  dir.write("rules_whitelist", whitelist_v4({{"", {11}}}));
  dir.write("applications/shop_rules_whitelist", whitelist_v4({{"", {22}}}));
  dir.write("applications/_rules_whitelist", whitelist_v4({{"", {33}}}));
  dir.write("x_rules_whitelist", whitelist_v4({{"", {44}}}));  // what "../x" would reach
  // This file exists and "-1shop" still gets rule 11, so the id itself is turned down; a missing
  // file cannot be the explanation.
  dir.write("applications/-1shop_rules_whitelist", whitelist_v4({{"", {55}}}));
  const std::vector<uint32_t> all = {11, 22, 33, 44, 55};

  struct Case {
    const char *app_id;
    uint32_t whitelisted;
  };
  // Each file lists a different rule, so the rule that answers names the file that was read. An
  // empty id is not the same as none: it leads to "applications/_rules_whitelist" and rule 33. An
  // id that is accepted but has no file gives no rule at all, instead of the default's 11.
  const Case cases[] = {
      {nullptr, 11}, {"shop", 22},  {"", 33},       {"-1", 11},          {"-1shop", 11}, {"../x", 11},
      {"a/b", 11},   {"sh op", 11}, {"shop\n", 11}, {"sh\xc3\xa9p", 11}, {"-", 0},  // a plain id:
                                                                                    // "applications/-_rules_whitelist",
                                                                                    // which does not exist
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.app_id ? std::string("app id \"") + c.app_id + "\"" : std::string("no app id"));
    AttachOptions o = options(nullptr, c.app_id);
    ASSERT_EQ(vesk_make_global_copy(&o), VESK_ATTACH_OK);
    for (uint32_t id : all) EXPECT_EQ(vesk_is_file_white_listed(id), id == c.whitelisted ? 1 : 0) << "rule " << id;
    vesk_free_global_copy();
    // The whitelist goes with the release, so one row's rule cannot answer in the next.
    for (uint32_t id : all) EXPECT_EQ(vesk_is_file_white_listed(id), 0) << "after release, rule " << id;
  }
}

TEST(AttachWhitelist, PathOfAnIdTooLongForAPathIsTheDefault) {
  InstallDir dir;
  char path[VESK_PATH_SIZE];
  // The id alone has as many characters as the buffer has bytes, so no room is left for the
  // directory, the suffix or the terminator.
  const std::string long_id(VESK_PATH_SIZE, 'a');
  // The fallback returns 0 just like a fitting id, so the path is what shows which file was
  // chosen.
  ASSERT_EQ(vesk_whitelist_path(long_id.c_str(), path, sizeof path), 0);
  EXPECT_STREQ(path, dir.str("rules_whitelist").c_str());
  ASSERT_EQ(vesk_whitelist_path("shop", path, sizeof path), 0);
  EXPECT_STREQ(path, dir.str("applications/shop_rules_whitelist").c_str());
}

// The whitelist lives in the runtime: the storage, image or dump, keeps its root's slots as
// the builder left them (zero), and a dump is never written.
TEST(AttachWhitelist, IsReadIntoTheRuntimeNotIntoTheStorage) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_B), VESK_IMAGE_B);
  dir.write("rules_whitelist", whitelist_v4({{"/srv/index.php", {7, 8}}, {"/srv/other.php", {9}}}));
  for (bool from_dump : {false, true}) {
    SCOPED_TRACE(from_dump ? "dump" : "image");
    if (from_dump) dir.dump(VESK_IMAGE_B, VESK_DUMP_B, BASE_TIME);
    // The comparison with this copy is made for the dump alone; in the image round the string
    // stays empty and unused.
    const std::string before = from_dump ? vesk_test::slurp(dir / VESK_DUMP_B) : "";

    ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
    const GlobalData *root = vesk_get_global_data();
    ASSERT_EQ(inside_dump(root, dir / VESK_DUMP_B), from_dump);
    EXPECT_EQ(vesk::by_value(vesk_module_wl_map()->node_count), 2u);
    // Copies the root's own whitelist record, to set it against the runtime's map with its two
    // scripts.
    const MapRecord stored = root->rules_whitelist;
    EXPECT_EQ(vesk::by_value(stored.buckets), nullptr);
    EXPECT_EQ(vesk::by_value(stored.node_count), 0u);
    EXPECT_EQ(vesk::by_value(stored.found), nullptr);
    vesk_set_cur_php_fname("/srv/index.php", nullptr, 0);
    EXPECT_EQ(vesk_is_file_white_listed(8), 1);
    // Rule 9 is listed for the other script, so it shows that the lookup follows the running
    // script and does not search all records.
    EXPECT_EQ(vesk_is_file_white_listed(9), 0);

    vesk_free_global_copy();
    EXPECT_EQ(vesk_is_file_white_listed(8), 0);
    EXPECT_EQ(vesk::by_value(vesk_module_wl_map()->node_count), 0u);
    if (from_dump) {
      EXPECT_EQ(vesk_test::slurp(dir / VESK_DUMP_B), before);
    }
  }
}

// The module sets the running script at every call, without force, so the name is
// usually the one already set when a new attach has read the whitelist again.
TEST(AttachWhitelist, RunningScriptsEntryIsLookedUpAgainAfterEveryAttach) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  // Between the first two rounds the listed rule changes from 2 to 3 for the same script. An entry
  // remembered from the first attach would still answer for 2. The third round repeats the second
  // with an unchanged list.
  const struct { uint32_t listed, other; } rounds[] = {{2, 3}, {3, 2}, {3, 2}};
  for (const auto &r : rounds) {
    SCOPED_TRACE(r.listed);
    dir.write("rules_whitelist", whitelist_v4({{"/srv/a.php", {r.listed}}}));
    ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
    // The name equals the one set in the round before and force is 0, so nothing but the new
    // attach can cause the fresh lookup.
    vesk_set_cur_php_fname("/srv/a.php", nullptr, 0);
    EXPECT_EQ(vesk_is_file_white_listed(r.listed), 1);
    EXPECT_EQ(vesk_is_file_white_listed(r.other), 0);
    vesk_free_global_copy();
    EXPECT_EQ(vesk_is_file_white_listed(r.listed), 0);
  }
}

// ---- lifecycle ---------------------------------------------------------------------------

TEST(AttachLifecycle, AttachReleaseAndAttachAgain) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  // B is five seconds newer than A, so both halves of a round take B. Its dump has the same time,
  // which is enough for the dump to be used first.
  dir.put(built_image(SIGNS_B), VESK_IMAGE_B, BASE_TIME + 5);
  dir.dump(VESK_IMAGE_B, VESK_DUMP_B, BASE_TIME + 5);
  dir.write("rules_whitelist", whitelist_v4({{"", {1}}, {"/srv/a.php", {2, 3}}}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
    EXPECT_EQ(vesk_get_current_db_sig(), SIGNS_B);
    // Two records were written but the map counts one node: the record for all scripts is not
    // counted there.
    EXPECT_EQ(vesk::by_value(vesk_module_wl_map()->node_count), 1u);
    vesk_free_global_copy();
    EXPECT_TRUE(nothing_attached());
    // The image form next time round.
    fs::remove(dir / VESK_DUMP_B);
    ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
    EXPECT_EQ(vesk_get_current_db_sig(), SIGNS_B);
    vesk_free_global_copy();
    // The dump is made again with its old time, so the next round starts from the mapped form like
    // this one did.
    dir.dump(VESK_IMAGE_B, VESK_DUMP_B, BASE_TIME + 5);
  }
  vesk_free_global_copy();  // a second release is harmless
  EXPECT_TRUE(nothing_attached());
}

TEST(AttachLifecycle, DatabaseVersionIsStorageAfterEveryAttach) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  // Another form is set by hand first; without it the check after the attach could pass on a value
  // that was there already.
  vesk_set_database_version(VESK_DB_PATTERN_V2);
  EXPECT_EQ(vesk_get_database_version(), VESK_DB_PATTERN_V2);
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  EXPECT_EQ(vesk_get_database_version(), VESK_DB_STORAGE);
}

// A minimal version-2 pattern database: header, no databases, no entries.
std::string pattern_database(int32_t signature) {
  // The file starts as zeros, so fields that are not written below read as 0.
  std::string file(4096, '\0');
  // Writes the lowest byte first, independent of the host's byte order: put(8, 0x700, 8) leaves
  // 0x00 at offset 8, 0x07 at offset 9 and zeros up to offset 15.
  auto put = [&file](std::size_t offset, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  constexpr uint64_t none = ~uint64_t{0};
  put(0, 0x3600360036003600ull, 8);
  put(8, 0x700, 8);
  // The cast to 32 bits comes before the widening, so a negative signature is not sign-extended;
  // -5 is stored as the bytes FB FF FF FF.
  put(16, static_cast<uint32_t>(signature), 4);
  put(20, 1, 4);       // one bitset word
  put(32, 1024, 8);    // initial bitset: zero
  put(48, none, 8);    // no confirmations
  put(56, 2048, 8);    // database list ...
  put(2048, none, 8);  // ... empty
  put(64, none, 8);
  put(72, none, 8);
  put(80, none, 8);
  put(88, none, 8);
  put(96, none, 8);  // no entries
  return file;
}

TEST(AttachLifecycle, PatternDatabaseFormUsesAnEmptyRoot) {
  InstallDir dir;
  dir.add_lock();
  dir.put(built_image(SIGNS_A), VESK_IMAGE_A);
  dir.write(".rules.v2", pattern_database(-5));
  dir.write("rules_whitelist", whitelist_v4({{"", {61}}}));
  ASSERT_EQ(vesk_make_global_copy(nullptr), VESK_ATTACH_OK);
  // A build that cannot map this form still attaches, using the image installed above, so the
  // version has to be checked before anything is said about the empty root.
  if (vesk_get_database_version() != VESK_DB_PATTERN_V2)
    GTEST_SKIP() << "no version-2 pattern database can be mapped in this build";
  const GlobalData *root = vesk_get_global_data();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(vesk_attached_region(), nullptr);
  EXPECT_EQ(vesk::by_value(root->detectors), nullptr);
  EXPECT_EQ(vesk::by_value(root->transformators.node_count), 0u);
  // The root exists here, yet the section shortcuts stay null, so code that uses them cannot infer
  // from a root that they are set.
  EXPECT_EQ(vesk_attached_transformators(), nullptr);
  EXPECT_EQ(vesk_get_current_db_sig(), -5);
  // The whitelist file is read for this form too, although no storage region is attached.
  EXPECT_EQ(vesk_is_file_white_listed(61), 1);
  EXPECT_STREQ(vesk_get_current_db_path(), dir.str(".rules.v2").c_str());
  vesk_free_global_copy();
  EXPECT_EQ(vesk_get_global_data(), nullptr);
}

}  // namespace

// ---- the attach result in words ----------------------------------------------------------

TEST(AttachResultText, NamesWhatWasAttachedOrWhyNothingWas) {
  struct Case {
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing; the directory is
    // handed in, as it is made anew for each row.
    void (*set_up)(const InstallDir &);
    int result;
    const char *relative;  // the file the text names (or "" for the directory)
    const char *words;
  };
  // The first three rows share the code VESK_ATTACH_NO_STORAGE and differ in their words alone:
  // nothing installed, lock file missing, or a storage that was refused. The text therefore says
  // more than the code.
  const Case cases[] = {
      {"empty directory", [](const InstallDir &d) { d.add_lock(); }, VESK_ATTACH_NO_STORAGE, "",
       "no storage: no .rules under "},
      {"no lock file", [](const InstallDir &d) { d.put(built_image(SIGNS_B), VESK_IMAGE_B); }, VESK_ATTACH_NO_STORAGE,
       VESK_LOCK_FILE, "lock file missing: "},
      {"damaged image",
       [](const InstallDir &d) {
         // The lock is in place, so the attach gets as far as reading the image, and the text has
         // to blame the file and not the lock.
         d.add_lock();
         d.write(VESK_IMAGE_B, "not an image at all, only some text");
       },
       VESK_ATTACH_NO_STORAGE, VESK_IMAGE_B, "storage refused: "},
      {"no root record",
       [](const InstallDir &d) {
         d.add_lock();
         write_rootless_image(d / VESK_IMAGE_B, true);
       },
       VESK_ATTACH_NO_ROOT, VESK_IMAGE_B, "storage refused: "},
      {"image",
       [](const InstallDir &d) {
         d.add_lock();
         d.put(built_image(SIGNS_B), VESK_IMAGE_B);
       },
       VESK_ATTACH_OK, VESK_IMAGE_B, "attached "},
      {"dump",
       [](const InstallDir &d) {
         // No lock file is added, so the dump has to be used, and the text names the dump file,
         // while vesk_get_current_db_path would give the image.
         d.put(built_image(SIGNS_B), VESK_IMAGE_B);
         d.dump(VESK_IMAGE_B, VESK_DUMP_B, BASE_TIME);
       },
       VESK_ATTACH_OK, VESK_DUMP_B, "attached "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    InstallDir dir;
    c.set_up(dir);
    ASSERT_EQ(vesk_make_global_copy(nullptr), c.result);
    // Kept as a copy, so the second call further down cannot change the text under test.
    const std::string text = vesk_attach_result_text(c.result);
    // Searching backwards from position 0 can match at the very start alone, so this tests that
    // the text begins with the words.
    EXPECT_EQ(text.rfind(c.words, 0), 0u) << text;
    EXPECT_NE(text.find(dir.str(c.relative)), std::string::npos) << text;
    // Another result than the attach's own gets only its general text.
    const int other = c.result == VESK_ATTACH_OK ? VESK_ATTACH_NO_STORAGE : VESK_ATTACH_OK;
    // The installation directory must not appear, since a text with a path would describe an
    // attach that did not end with this result.
    EXPECT_EQ(std::string(vesk_attach_result_text(other)).find(dir.str("")), std::string::npos);
    vesk_free_global_copy();
  }
  // A value outside the known results still gets a text, with the number in it.
  EXPECT_STREQ(vesk_attach_result_text(99), "unknown attach result 99");
}
