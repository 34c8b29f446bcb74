// Tests of the disk delivery store on real files, with real processes where
// crashes and sharing matter.
#include "wendax/cloud/opentelemetry/internal/disk_delivery_store.h"
#include <absl/strings/match.h>
#include <absl/strings/numbers.h>
#include <absl/strings/str_cat.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
// Exercises the delivery store through its public functions: names and contents are round-tripped
// as plain strings, then stores are opened on temporary directories, filled, drained and reopened.
// Reopening a directory stands in for a restart, while forked children cover two processes sharing
// a directory and a kill in the middle of a write. The checks compare what the store reports
// (payloads, totals, drops) with the file names really left on disk. Time moves through a manual
// clock or back-dated files, so no test has to sleep.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::wendax::cloud::testing_util::ScopedLog;
using ::wendax::cloud::testing_util::StatusIs;
using Clock = std::chrono::system_clock;

// A fresh directory, removed with everything in it at the end.
class TempDirectory {
 public:
  TempDirectory() {
    // mkdtemp replaces the X characters in place, so the pattern must be mutable and afterwards is
    // itself the path of the new directory.
    auto pattern = ::testing::TempDir() + "disk_store_XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string{};
  }
  ~TempDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string const& path() const { return path_; }
  // The store's own directory, created by the store.
  std::string store() const { return path_ + "/buffer"; }

 private:
  std::string path_;
};

// The entry names in `dir`, dot files and subdirectories included. They are sorted because the
// iteration order is unspecified and tests compare with ElementsAre. A directory that cannot be
// read gives an empty list.
std::vector<std::string> Names(std::string const& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<DeliveryStore> Open(std::string const& dir,
                                    DeliveryStoreLimits limits = {},
                                    DiskStoreTuning tuning = {}) {
  // A failure is recorded without ending the test and yields null, so a test that opens a store
  // just to create the directory can assert on the pointer.
  auto store = MakeDiskDeliveryStore(dir, limits, std::move(tuning));
  EXPECT_TRUE(store.ok()) << store.status();
  return store ? *std::move(store) : nullptr;
}

// Claims and removes everything, returning the payloads in claim order.
std::vector<std::string> Drain(DeliveryStore& store) {
  std::vector<std::string> out;
  while (auto r = store.Claim()) {
    out.push_back(r->payload);
    // Each request is removed before the next claim, so the drained store holds no claimed files
    // when the loop ends on an empty claim.
    store.Remove(*r);
  }
  return out;
}

void WriteFile(std::string const& path, std::string const& contents) {
  // The temporary stream is flushed and closed at the end of the statement, so the contents are in
  // the file when this returns.
  std::ofstream(path, std::ios::binary) << contents;
}

// A clock that tests move by hand.
struct ManualClock {
  // Shared with the functions that fn() returns, so a store sees later advances and may outlive
  // this object; atomic because a store may read it from another thread.
  std::shared_ptr<std::atomic<Clock::rep>> now =
      std::make_shared<std::atomic<Clock::rep>>(
          Clock::now().time_since_epoch().count());
  std::function<Clock::time_point()> fn() const {
    return [n = now] { return Clock::time_point(Clock::duration(n->load())); };
  }
  void Advance(Clock::duration d) { *now += d.count(); }
};

TEST(StoredFile, NamesRoundTripAndSortByTime) {
  auto const t = Clock::time_point(std::chrono::seconds(1766030400));
  auto const a = MakeStoredFileName(t, 0xffffffffffffffff, 7, 512);
  // One nanosecond later but with the smallest writer, sequence and item count, while `a` has the
  // largest writer. `a` sorts first only if the time decides before anything else.
  auto const b = MakeStoredFileName(t + std::chrono::nanoseconds(1), 0, 0, 1);
  EXPECT_LT(a, b);
  auto const parsed = ParseStoredFileName(a);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->created, t);
  EXPECT_EQ(parsed->items, 512U);
}

TEST(StoredFile, ParseAcceptsOnlyIntactFiles) {
  auto const name = MakeStoredFileName(Clock::now(), 1, 2, 3);
  auto const good = MakeStoredFileContents("payload");
  auto flipped = good;
  // Turns the "y" of "payload" into an "i" and leaves the length alone, so nothing but the
  // checksum can notice.
  flipped[2] ^= 0x10;
  // The intact file has 7 payload and 4 checksum bytes. Cut by one, it still splits into 6 and 4,
  // so it fails on the checksum and not on the length. The oversized payload is 11 bytes, one
  // above the bound of 10; the intact file, also 11 bytes long, passes because the bound applies
  // to the payload alone. Twenty nines exceed the largest 64-bit count, 18446744073709551615.
  struct Case {
    std::string what;
    std::string name;
    std::string contents;
    std::string message;  // empty when the file must parse
  } const cases[] = {
      {"intact", name, good, ""},
      {"empty payload", name, MakeStoredFileContents(""), ""},
      {"flipped bit", name, flipped, "checksum"},
      {"truncated", name, good.substr(0, good.size() - 1), "checksum"},
      {"shorter than a checksum", name, "abc", "shorter"},
      {"oversized", name, MakeStoredFileContents(std::string(11, 'x')),
       "bound"},
      {"foreign name", "notes.txt", good, "not named"},
      {"items overflow",
       "00000000000000000001-0000000000000000-"
       "0000000000000000-99999999999999999999.req",
       good, "not named"},
      {"uppercase hex",
       "00000000000000000001-000000000000000A-"
       "0000000000000000-1.req",
       good, "not named"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParseStoredFile(c.name, c.contents, /*max_payload_bytes=*/10);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.status();
      // Encoding the parsed payload again must give the same bytes, which checks the payload
      // without listing it in each case.
      EXPECT_EQ(MakeStoredFileContents(r->payload), c.contents);
      EXPECT_EQ(r->items, 3U);
      EXPECT_EQ(r->key, c.name);
    } else {
      EXPECT_THAT(r, StatusIs(StatusCode::kDataLoss, HasSubstr(c.message)));
    }
  }
}

TEST(DiskDeliveryStore, RestartDeliversOldestFirst) {
  TempDirectory tmp;
  ManualClock clock;
  {
    auto store =
        Open(tmp.store(), {}, {std::chrono::seconds(1), 8, clock.fn()});
    for (auto const* p : {"one", "two", "three"}) {
      store->Push({p, 10, ""});
      // Gives each file its own creation time, so the order after the restart comes from the time
      // and not from a tie-break.
      clock.Advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(store->requests(), 3U);
    EXPECT_EQ(store->items(), 30U);
    // 3 + 3 + 5 payload bytes; the 4-byte checksums in the files are not counted.
    EXPECT_EQ(store->bytes(), 11U);
  }
  auto store = Open(tmp.store(), {}, {std::chrono::seconds(1), 8, clock.fn()});
  // This store has pushed nothing, so its totals come entirely from the files that the first one
  // left.
  EXPECT_EQ(store->requests(), 3U);
  EXPECT_EQ(store->items(), 30U);
  EXPECT_EQ(store->bytes(), 11U);

  // A request put back is claimed first again, and counted meanwhile.
  auto first = store->Claim();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, "one");
  EXPECT_EQ(first->items, 10U);
  store->Requeue(*std::move(first));
  EXPECT_EQ(store->requests(), 3U);

  EXPECT_THAT(Drain(*store), ElementsAre("one", "two", "three"));
  EXPECT_EQ(store->requests(), 0U);
  EXPECT_EQ(store->bytes(), 0U);
  // Empty also means that no temporary file and no set-aside directory is left behind.
  EXPECT_THAT(Names(tmp.store()), IsEmpty());
  EXPECT_THAT(store->TakeDrops(), IsEmpty());
}

TEST(DiskDeliveryStore, PrivateDirectoryAndFiles) {
  TempDirectory tmp;
  // Two missing levels, so that the mode of a created parent is checked as well as that of the
  // last directory.
  auto const dir = tmp.path() + "/a/b";
  auto store = Open(dir);
  store->Push({"secret", 1, ""});
  for (auto const& d : {tmp.path() + "/a", dir}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700U) << d;
  }
  auto const names = Names(dir);
  ASSERT_EQ(names.size(), 1U);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(DiskDeliveryStore, UnusableDirectoryIsAnError) {
  TempDirectory tmp;
  // A regular file where a directory is needed fails for every user, whereas permission bits would
  // not stop a test run as root.
  WriteFile(tmp.path() + "/file", "x");
  struct Case {
    std::string what;
    std::string dir;
  } const cases[] = {
      {"under a file", tmp.path() + "/file/buffer"},
      {"a file", tmp.path() + "/file"},
      {"empty", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = MakeDiskDeliveryStore(c.dir, {});
    EXPECT_FALSE(store.ok());
    if (!c.dir.empty()) {
      EXPECT_THAT(store.status().message(), HasSubstr("\"" + c.dir + "\""));
    }
  }
}

TEST(DiskDeliveryStore, UnreadableFilesAreSetAsideOnce) {
  TempDirectory tmp;
  auto const dir = tmp.store();
  ScopedLog log;
  ASSERT_NE(Open(dir), nullptr);  // creates the directory
  auto const t = Clock::now();
  auto const good = MakeStoredFileName(t, 1, 1, 4);
  // The four bad files with valid names are dated before the good one, so a claim has to get past
  // them to reach it.
  auto const corrupt = MakeStoredFileName(t - std::chrono::seconds(3), 1, 2, 5);
  auto const oversized =
      MakeStoredFileName(t - std::chrono::seconds(2), 1, 3, 6);
  auto const empty = MakeStoredFileName(t - std::chrono::seconds(1), 1, 4, 7);
  auto const link = MakeStoredFileName(t - std::chrono::seconds(1), 1, 5, 8);
  WriteFile(dir + "/" + good, MakeStoredFileContents("good"));
  auto bad = MakeStoredFileContents("corrupt");
  // One changed byte under the old checksum makes the file corrupt while its name stays valid.
  bad[0] = 'C';
  WriteFile(dir + "/" + corrupt, bad);
  WriteFile(dir + "/" + oversized,
            MakeStoredFileContents(std::string(200, 'o')));
  WriteFile(dir + "/" + empty, "");
  WriteFile(dir + "/notes.txt", "foreign");
  // The link points at the good file: if the store followed it, "good" would be delivered twice.
  ASSERT_EQ(::symlink((dir + "/" + good).c_str(), (dir + "/" + link).c_str()),
            0);
  // Discards what was logged so far, so that the counts below cover the second store alone.
  log.ExtractLines();

  // The bound of 100 bytes is what makes the 200-byte payload unreadable; its checksum is correct.
  auto store = Open(dir, {/*max_bytes=*/100, std::chrono::hours(24)});
  EXPECT_THAT(Drain(*store), ElementsAre("good"));
  EXPECT_THAT(Names(dir), ElementsAre(kSetAsideDirectory));
  EXPECT_EQ(Names(dir + "/" + kSetAsideDirectory).size(), 5U);
  auto lines = log.ExtractLines();
  EXPECT_EQ(lines.size(), 5U) << ::testing::PrintToString(lines);
  for (auto const& name :
       {corrupt, oversized, empty, link, std::string("notes.txt")}) {
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [&](auto const& l) { return absl::StrContains(l, name); }),
              1)
        << name;
  }
  // The items are known from the names even though the contents are unusable: 5 + 6 + 7 + 8 = 26.
  // The foreign notes.txt counts as a fifth request but adds no items.
  EXPECT_THAT(store->TakeDrops(),
              ElementsAre(AllOf(
                  Field(&StoreDrops::reason, StoreDropReason::kUnreadable),
                  Field(&StoreDrops::requests, 5U),
                  Field(&StoreDrops::items, 5U + 6U + 7U + 8U))));

  // Set-aside files are bounded (the oldest go), and so are the warnings of
  // a directory full of foreign files.
  for (int i = 0; i != 20; ++i) {
    WriteFile(absl::StrCat(dir, "/junk", i), "junk");
  }
  // The store is a temporary that closes at the end of this statement. Its limit of 2 also applies
  // to the five files set aside earlier, so of those and the 20 new ones just two remain.
  EXPECT_FALSE(Open(dir, {}, {std::chrono::seconds(1), 2, {}})->Claim());
  EXPECT_EQ(Names(dir + "/" + kSetAsideDirectory).size(), 2U);
  lines = log.ExtractLines();
  // Eight files are named one by one and a ninth line sums up the rest: 20 - 8 = 12.
  ASSERT_EQ(lines.size(), 9U) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines.back(), HasSubstr("12 more unreadable file(s)"));
}

TEST(DiskDeliveryStore, AgeAndByteBoundsDropAndCount) {
  TempDirectory tmp;
  ManualClock clock;
  auto store = Open(tmp.store(), {/*max_bytes=*/250, std::chrono::hours(24)},
                    {std::chrono::seconds(1), 8, clock.fn()});
  auto const hundred = std::string(100, 'x');
  // Each of the three payloads is 101 bytes, so two fit in 250 (202) and a third would make 303.
  store->Push({hundred + "1", 1, ""});
  clock.Advance(std::chrono::hours(2));
  store->Push({hundred + "2", 2, ""});
  store->Push({hundred + "3", 3, ""});          // the first leaves for it
  store->Push({std::string(251, 'y'), 9, ""});  // larger than the bound
  EXPECT_EQ(store->requests(), 2U);
  EXPECT_EQ(store->bytes(), 202U);
  // The evicted first request and the refused large one are reported together: 1 + 9 items and 101
  // + 251 bytes. The large one is refused without evicting others to make room.
  EXPECT_THAT(
      store->TakeDrops(),
      ElementsAre(AllOf(Field(&StoreDrops::reason, StoreDropReason::kFull),
                        Field(&StoreDrops::requests, 2U),
                        Field(&StoreDrops::items, 10U),
                        Field(&StoreDrops::bytes, 352U))));
  EXPECT_EQ(Names(tmp.store()).size(), 2U);

  // A day later, what is left is too old, also for a new process.
  clock.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  auto later = Open(tmp.store(), {/*max_bytes=*/250, std::chrono::hours(24)},
                    {std::chrono::seconds(1), 8, clock.fn()});
  EXPECT_FALSE(later->Claim().has_value());
  EXPECT_THAT(
      later->TakeDrops(),
      ElementsAre(AllOf(Field(&StoreDrops::reason, StoreDropReason::kTooOld),
                        Field(&StoreDrops::requests, 2U),
                        Field(&StoreDrops::items, 5U))));
  EXPECT_THAT(Names(tmp.store()), IsEmpty());
}

TEST(DiskDeliveryStore, AbandonedTemporaryFilesAreRemovedNotSent) {
  TempDirectory tmp;
  auto const dir = tmp.store();
  ASSERT_NE(Open(dir), nullptr);
  auto const abandoned = dir + "/.tmp-0000000000000001-0000000000000001";
  auto const in_progress = dir + "/.tmp-0000000000000002-0000000000000001";
  WriteFile(abandoned, "half a req");
  WriteFile(in_progress, "being written");
  // Both are older than a writer's first moment; one has a live writer.
  struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, abandoned.c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, in_progress.c_str(), old, 0), 0);
  int writer = ::open(in_progress.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // A flock belongs to the open file description, so it conflicts with a lock that the store tries
  // through its own descriptor, even within one process. A read-only descriptor is enough to hold
  // it.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  auto store = Open(dir);
  EXPECT_FALSE(store->Claim().has_value());
  EXPECT_THAT(Names(dir),
              ElementsAre(fs::path(in_progress).filename().string()));
  ::close(writer);
}

// Makes writes beyond `bytes` fail (with EFBIG, not a signal) while it
// lives.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Must come before the limit is lowered, as the default action of SIGXFSZ ends the process.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    // Only the soft limit changes; the hard one stays, so the destructor may raise the soft limit
    // again without privileges. The limit holds for the whole process, not just for the store.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps in reverse: the limit is lifted while the signal is still ignored, so no
  // write can meet the limit with the default action in force.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_;
  sighandler_t old_handler_;
};

TEST(DiskDeliveryStore, KeepsRequestsInMemoryWhileFilesCannotBeWritten) {
  TempDirectory tmp;
  ScopedLog log;
  auto const big = [](char c) { return std::string(100, c); };
  {
    auto store = Open(tmp.store());
    {
      ScopedFileSizeLimit limit(10);
      store->Push({big('a'), 1, ""});
      store->Push({big('b'), 2, ""});
    }
    auto const lines = log.ExtractLines();
    // One warning for two failed writes: it is not repeated for each request.
    ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], HasSubstr("kept in memory"));
    EXPECT_EQ(store->items(), 3U);
    // Failed writes must not leave partial temporary files behind either.
    EXPECT_THAT(Names(tmp.store()), IsEmpty());
    auto a = store->Claim();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->payload, big('a'));
    store->Requeue(*std::move(a));
    store->Push({big('c'), 4, ""});
    // The limit is lifted by now: one of the three requests is on disk and two still wait in
    // memory.
    EXPECT_EQ(Names(tmp.store()).size(), 1U);
  }
  // What waited in memory was written when the store closed.
  auto store = Open(tmp.store());
  EXPECT_EQ(store->items(), 7U);
  // The order of the pushes survives the reopening, also for requests that were written only when
  // the first store closed.
  EXPECT_THAT(Drain(*store), ElementsAre(big('a'), big('b'), big('c')));
  EXPECT_THAT(log.ExtractLines(), IsEmpty());
}

TEST(DiskDeliveryStore, PicksUpFilesOfAnotherStore) {
  TempDirectory tmp;
  // With an interval of zero each claim that finds nothing left may read the directory again. At
  // the default of one second, the second claim below could come too early to see the new file.
  auto mine = Open(tmp.store(), {}, {std::chrono::milliseconds(0), 8, {}});
  auto theirs = Open(tmp.store());
  // Makes this store look at the directory while it is still empty, so the next claim can succeed
  // only by looking again.
  EXPECT_FALSE(mine->Claim().has_value());
  theirs->Push({"theirs", 1, ""});
  auto r = mine->Claim();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payload, "theirs");
  // Held by one, it cannot be claimed by the other.
  EXPECT_FALSE(theirs->Claim().has_value());
  mine->Remove(*r);
  EXPECT_FALSE(theirs->Claim().has_value());
  // The other store wrote the file and counted it; after the failed claim it must have noticed
  // that the file is gone.
  EXPECT_EQ(theirs->requests(), 0U);
}

TEST(DiskDeliveryStore, ConcurrentPushAndClaim) {
  TempDirectory tmp;
  auto store = Open(tmp.store(), {}, {std::chrono::milliseconds(0), 8, {}});
  constexpr int kPerThread = 50;
  std::atomic<int> pushed{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t != 2; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i != kPerThread; ++i) {
        // Thread and index make each payload unique, so a request delivered twice shows up as a
        // duplicate in `seen`.
        store->Push({absl::StrCat(t, "-", i), 1, ""});
        // Raised after Push has returned, so once the count reaches 100 every request is in the
        // store.
        ++pushed;
      }
    });
  }
  // Used by this thread alone, so it needs no lock.
  std::multiset<std::string> seen;
  auto claim_all = [&] {
    while (auto r = store->Claim()) {
      seen.insert(r->payload);
      store->Remove(*r);
    }
  };
  while (pushed.load() != 2 * kPerThread) claim_all();
  for (auto& t : pushers) t.join();
  // The last pushes may land after a claim came back empty and before the loop reads the counter,
  // so one more round is needed.
  claim_all();
  EXPECT_EQ(seen.size(), 2U * kPerThread);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(),
            seen.size());
  EXPECT_EQ(store->requests(), 0U);
}

// Runs `body` in a child process, which exits with what it returns.
pid_t Fork(std::function<int()> const& body) {
  auto const pid = ::fork();
  // _exit skips exit handlers, static destructors and the flushing of buffers inherited from the
  // parent, so the child cannot act as a second copy of the test runner.
  if (pid == 0) ::_exit(body());
  return pid;
}

// The exit code of the child, or 128 plus the signal that ended it, as shells report it (137 for
// SIGKILL); -1 when waiting fails.
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(DiskDeliveryStore, TwoProcessesClaimEachFileOnce) {
  TempDirectory tmp;
  constexpr int kRequests = 300;
  {
    auto store = Open(tmp.store());
    for (int i = 0; i != kRequests; ++i)
      store->Push({std::to_string(i), 1, ""});
  }
  // A start signal for both children: nothing is ever written, and a read returns at end of file
  // once the last write end is closed. Each child must therefore close its own copy first, or it
  // would wait for itself forever.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int c = 0; c != 2; ++c) {
    children.push_back(Fork([&, c] {
      ::close(go[1]);
      char byte;
      (void)::read(go[0], &byte, 1);  // both start at once
      // Opened without the helper above, as a failed expectation in a child would not reach the
      // parent; exit code 2 does.
      auto store = MakeDiskDeliveryStore(tmp.store(), {},
                                         {std::chrono::milliseconds(0), 8, {}});
      if (!store) return 2;
      std::ofstream out(absl::StrCat(tmp.path(), "/claimed-", c));
      while (auto r = (*store)->Claim()) {
        // Flushed before the removal, so the record of a claim is in the file before the request
        // is gone.
        out << r->payload << "\n" << std::flush;
        (*store)->Remove(*r);
      }
      return 0;
    }));
  }
  ::close(go[0]);
  ::close(go[1]);
  for (auto pid : children) EXPECT_EQ(Wait(pid), 0);

  // A multiset, so that a request claimed by both children is counted twice.
  std::multiset<std::string> claimed;
  std::vector<std::size_t> per_child;
  for (int c = 0; c != 2; ++c) {
    std::ifstream in(absl::StrCat(tmp.path(), "/claimed-", c));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) claimed.insert(line);
    per_child.push_back(n);
  }
  // The split between the children is printed but not checked, as one of them may fairly claim
  // more.
  EXPECT_EQ(claimed.size(), std::size_t{kRequests})
      << "per child: " << per_child[0] << " and " << per_child[1];
  // The total alone would also be right if one request were lost and another sent twice.
  for (int i = 0; i != kRequests; ++i) {
    EXPECT_EQ(claimed.count(std::to_string(i)), 1U) << "request " << i;
  }
  EXPECT_THAT(Names(tmp.store()), IsEmpty());
}

// A payload that says which request it is and shows any damage.
std::string NumberedPayload(int n, std::size_t size) {
  auto out = absl::StrCat(n, ":");
  // Fills up to `size` with a letter that depends on `n`: for n = 27 and size 6 the result is
  // "27:bbb", as 27 % 26 = 1.
  out.resize(size, static_cast<char>('a' + n % 26));
  return out;
}

TEST(DiskDeliveryStore, CrashInTheMiddleOfAWriteLosesOnlyThatRequest) {
  // A mebibyte makes each write long enough for the kill to land in it; 200 of them stay below the
  // 1 GiB bound, so nothing is evicted.
  constexpr std::size_t kSize = 1 << 20;
  // The kill may land just after a rename; try again until it lands in a
  // write, as it almost always does.
  for (int attempt = 0; attempt != 20; ++attempt) {
    TempDirectory tmp;
    auto const dir = tmp.store();
    ASSERT_NE(Open(dir), nullptr);
    auto const child = Fork([&] {
      auto store = MakeDiskDeliveryStore(dir, {std::size_t{1} << 30});
      if (!store) return 2;
      for (int i = 0; i != 200; ++i) {
        (*store)->Push({NumberedPayload(i, kSize), 1, ""});
      }
      return 0;
    });
    auto has_temp = [&] {
      auto const names = Names(dir);
      return std::any_of(names.begin(), names.end(), [](auto const& n) {
        return absl::StartsWith(n, ".tmp-");
      });
    };
    // Kill the writer once it has finished a few and is in the middle of
    // another.
    bool ended = false;
    while (!ended && (Names(dir).size() < 4 || !has_temp())) {
      // Zero means that the child still runs. Any other result ends the loop, and as a finished
      // child has then been reaped, it must be neither killed nor waited for again.
      ended = ::waitpid(child, nullptr, WNOHANG) != 0;
    }
    if (ended) continue;
    ::kill(child, SIGKILL);
    // Reaping the child also guarantees that it has stopped changing the directory before the
    // files are counted.
    ASSERT_EQ(Wait(child), 128 + SIGKILL);
    if (!has_temp()) continue;

    // Everything but the one temporary file.
    auto const complete = Names(dir).size() - 1;
    auto store = Open(dir, {std::size_t{1} << 30});
    auto const payloads = Drain(*store);
    ASSERT_EQ(payloads.size(), complete);
    for (std::size_t i = 0; i != payloads.size(); ++i) {
      // Claims come oldest first, so the index must match the push number; a lost or damaged
      // request in between would show here.
      EXPECT_EQ(payloads[i], NumberedPayload(static_cast<int>(i), kSize));
    }
    EXPECT_THAT(store->TakeDrops(), IsEmpty());

    // The torn file stays while it may still be a live writer's, and goes
    // once it is clearly abandoned.
    auto const names = Names(dir);
    ASSERT_EQ(names.size(), 1U);
    struct timespec old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + names[0]).c_str(), old, 0), 0);
    EXPECT_FALSE(Open(dir)->Claim().has_value());
    EXPECT_THAT(Names(dir), IsEmpty());
    return;
  }
  FAIL() << "the kill never landed in a write";
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
