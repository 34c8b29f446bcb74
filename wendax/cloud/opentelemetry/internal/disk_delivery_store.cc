// The delivery store that keeps one checksummed file per request in a
// directory, shared safely between processes through advisory locks.
#include "wendax/cloud/opentelemetry/internal/disk_delivery_store.h"
#include <absl/crc/crc32c.h>
#include <absl/strings/match.h>
#include <absl/strings/numbers.h>
#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>
#include <absl/strings/str_split.h>
#include <absl/strings/strip.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include "wendax/cloud/internal/quoted.h"
#include "wendax/cloud/internal/random.h"
#include "wendax/cloud/log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kChecksumBytes = 4;
constexpr char kSuffix[] = ".req";
constexpr char kTempPrefix[] = ".tmp-";
// The unreadable files of one scan that get a warning each.
constexpr std::size_t kMaxWarningsPerScan = 8;
// Paths in messages are cut to this many bytes.
constexpr std::size_t kMaxQuotedPath = 256;

std::string ErrnoText(int err) { return std::strerror(err); }

// Abseil's string functions take their own view type.
absl::string_view AbslView(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}

// The checksum of `payload` as it ends a file: four bytes, little-endian.
std::string ChecksumTrailer(std::string_view payload) {
  auto const crc =
      static_cast<std::uint32_t>(absl::ComputeCrc32c(AbslView(payload)));
  std::string out(kChecksumBytes, '\0');
  for (std::size_t i = 0; i != kChecksumBytes; ++i) {
    out[i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
  return out;
}

bool IsDigits(absl::string_view s, std::size_t size) {
  return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

bool IsHex(absl::string_view s, std::size_t size) {
  return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::uint64_t NanosSinceEpoch(Clock::time_point t) {
  auto const ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Closes a descriptor when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& rhs) noexcept : fd_(std::exchange(rhs.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& rhs) noexcept {
    if (this != &rhs) {
      Reset();
      fd_ = std::exchange(rhs.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto const n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status(StatusCode::kUnavailable, ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status();
}

// Reads `size` bytes from the start of `fd`; fewer when the file is shorter.
StatusOr<std::string> ReadAll(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    auto const n =
        ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status(StatusCode::kDataLoss, ErrnoText(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// Creates `directory` and its missing parents, each 0700.
Status MakeDirectories(std::string const& directory) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = directory.find('/', pos + 1);
    auto const prefix = directory.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status(StatusCode::kFailedPrecondition,
                    absl::StrCat("cannot create the buffer directory ",
                                 internal::Quoted(directory, kMaxQuotedPath),
                                 ": ", ErrnoText(errno)));
    }
  }
  return Status();
}

class DiskDeliveryStore : public DeliveryStore {
 public:
  DiskDeliveryStore(std::string directory, UniqueFd dir_fd,
                    DeliveryStoreLimits limits, DiskStoreTuning tuning,
                    std::uint64_t writer)
      : directory_(std::move(directory)),
        dir_fd_(std::move(dir_fd)),
        limits_(limits),
        tuning_(std::move(tuning)),
        writer_(writer) {}

  // Writes and removes one temporary file, which shows that the directory
  // takes files, then takes over what an earlier process left.
  Status Start() {
    auto const name = TempName(next_seq_++);
    UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (!fd || ::fsync(fd.get()) != 0) {
      auto const err = errno;
      if (fd) ::unlinkat(dir_fd_.get(), name.c_str(), 0);
      return Status(err == EACCES || err == EPERM || err == EROFS
                        ? StatusCode::kPermissionDenied
                        : StatusCode::kFailedPrecondition,
                    absl::StrCat("cannot write in the buffer directory ",
                                 internal::Quoted(directory_, kMaxQuotedPath),
                                 ": ", ErrnoText(err)));
    }
    ::unlinkat(dir_fd_.get(), name.c_str(), 0);
    std::lock_guard<std::mutex> lk(mu_);
    ScanLocked(Now());
    return Status();
  }

  // Requests that waited in memory for a disk that refused them get one
  // more try, so that a later process can still send them.
  ~DiskDeliveryStore() override {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [name, entry] : index_) {
      if (!entry.in_memory) continue;
      auto temp = WriteTemp(next_seq_++, entry.payload);
      if (temp && ::renameat(dir_fd_.get(), temp->name.c_str(), dir_fd_.get(),
                             name.c_str()) != 0) {
        ::unlinkat(dir_fd_.get(), temp->name.c_str(), 0);
      }
    }
    ::fsync(dir_fd_.get());
  }

  void Push(StoredRequest request) override {
    auto const now = Now();
    auto const bytes = request.payload.size();
    if (bytes > limits_.max_bytes) {
      std::lock_guard<std::mutex> lk(mu_);
      AddDrop(StoreDropReason::kFull, request.items, bytes);
      return;
    }
    auto const seq = next_seq_++;
    auto const name = MakeStoredFileName(now, writer_, seq, request.items);
    // The slow part, writing and syncing, happens outside the lock.
    auto temp = WriteTemp(seq, request.payload);
    Entry entry{request.items, bytes, now, false, {}};
    std::unique_lock<std::mutex> lk(mu_);
    Status status = temp.status();
    if (temp && ::renameat(dir_fd_.get(), temp->name.c_str(), dir_fd_.get(),
                           name.c_str()) != 0) {
      status = Status(StatusCode::kUnavailable, ErrnoText(errno));
      ::unlinkat(dir_fd_.get(), temp->name.c_str(), 0);
    }
    if (temp) temp->fd.Reset();
    if (!status.ok()) {
      // Nothing is lost for a disk that refuses one file: the request
      // waits in memory, within the same bounds.
      if (!write_failing_) {
        WENDAX_LOG(kWarning)
            << "Cannot write a file in the buffer directory "
            << internal::Quoted(directory_, kMaxQuotedPath) << " ("
            << status.message()
            << "); requests are kept in memory until a write succeeds";
      }
      write_failing_ = true;
      entry.in_memory = true;
      entry.payload = std::move(request.payload);
    } else {
      write_failing_ = false;
    }
    InsertLocked(name, std::move(entry));
    EnforceBoundsLocked(now);
    lk.unlock();
    // The rename lasts once the directory is synced.
    if (status.ok()) ::fsync(dir_fd_.get());
  }

  std::optional<StoredRequest> Claim() override {
    auto const now = Now();
    std::lock_guard<std::mutex> lk(mu_);
    EnforceBoundsLocked(now);
    if (index_.empty() && std::chrono::steady_clock::now() - last_scan_ >=
                              tuning_.rescan_interval) {
      ScanLocked(now);
    }
    while (!index_.empty()) {
      auto node = index_.extract(index_.begin());
      auto const& name = node.key();
      auto& entry = node.mapped();
      if (entry.in_memory) {
        StoredRequest request{std::move(entry.payload), entry.items, name};
        entry.payload.clear();
        claimed_.emplace(name, Claimed{std::move(entry), UniqueFd()});
        return request;
      }
      UniqueFd fd;
      auto request = OpenClaim(name, fd);
      if (request) {
        // The header's count and size may differ from what the scan saw.
        ForgetLocked(entry);
        entry.items = request->items;
        entry.bytes = request->payload.size();
        CountLocked(entry);
        claimed_.emplace(name, Claimed{std::move(entry), std::move(fd)});
        return *std::move(request);
      }
      if (request.status().code() == StatusCode::kDataLoss) {
        ForgetLocked(entry);
        SetAsideLocked(name, request.status().message(), /*warn=*/true);
        PruneSetAsideLocked();
        AddDrop(StoreDropReason::kUnreadable, entry.items, entry.bytes);
        continue;
      }
      // Taken or removed by another process: it is theirs now.
      ForgetLocked(entry);
    }
    return std::nullopt;
  }

  void Remove(StoredRequest const& request) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = claimed_.find(request.key);
    if (it == claimed_.end()) return;
    // Unlink before the lock goes with the descriptor, so that no other
    // process can claim the file in between.
    if (!it->second.entry.in_memory) {
      ::unlinkat(dir_fd_.get(), request.key.c_str(), 0);
    }
    ForgetLocked(it->second.entry);
    claimed_.erase(it);
  }

  void Requeue(StoredRequest request) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = claimed_.find(request.key);
    if (it == claimed_.end()) return;
    auto entry = std::move(it->second.entry);
    if (entry.in_memory) entry.payload = std::move(request.payload);
    ForgetLocked(entry);
    claimed_.erase(it);
    InsertLocked(request.key, std::move(entry));
  }

  std::uint64_t requests() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  std::uint64_t items() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return items_;
  }
  std::uint64_t bytes() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return bytes_;
  }

  std::vector<StoreDrops> TakeDrops() override {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<StoreDrops> out;
    for (auto const& [reason, drops] : drops_) out.push_back(drops);
    drops_.clear();
    return out;
  }

 private:
  struct Entry {
    std::uint64_t items;
    std::uint64_t bytes;
    Clock::time_point created;
    // Set when no file could be written for the request, which then
    // waits in `payload`.
    bool in_memory;
    std::string payload;
  };
  struct Claimed {
    Entry entry;
    // Holds the file's lock until the request is removed or put back.
    UniqueFd fd;
  };

  Clock::time_point Now() const {
    return tuning_.clock ? tuning_.clock() : Clock::now();
  }

  std::string TempName(std::uint64_t seq) const {
    return absl::StrFormat("%s%016x-%016x", kTempPrefix, writer_, seq);
  }

  std::string Path(std::string_view name) const {
    return absl::StrCat(directory_, "/", AbslView(name));
  }

  // A temporary file, locked while its descriptor is open.
  struct TempFile {
    std::string name;
    UniqueFd fd;
  };

  // Writes `payload` and its checksum to a new temporary file, synced. The
  // file stays locked until the caller has renamed it, so that no process
  // takes it for an abandoned one.
  StatusOr<TempFile> WriteTemp(std::uint64_t seq, std::string const& payload) {
    auto name = TempName(seq);
    UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (!fd) return Status(StatusCode::kUnavailable, ErrnoText(errno));
    // The lock tells other processes that the writer is alive.
    ::flock(fd.get(), LOCK_EX);
    auto status = WriteAll(fd.get(), payload);
    if (status.ok()) status = WriteAll(fd.get(), ChecksumTrailer(payload));
    if (status.ok() && ::fsync(fd.get()) != 0) {
      status = Status(StatusCode::kUnavailable, ErrnoText(errno));
    }
    if (!status.ok()) {
      ::unlinkat(dir_fd_.get(), name.c_str(), 0);
      return status;
    }
    return TempFile{std::move(name), std::move(fd)};
  }

  // Opens, locks and reads the file `name`. DATA_LOSS when it cannot be
  // read as a stored file; another error when someone else has it.
  StatusOr<StoredRequest> OpenClaim(std::string const& name, UniqueFd& out) {
    UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT) return Status(StatusCode::kNotFound, "gone");
      return Status(StatusCode::kDataLoss, ErrnoText(errno));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return Status(StatusCode::kAborted, "claimed by another process");
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return Status(StatusCode::kDataLoss, ErrnoText(errno));
    }
    // Sent and removed by another process between our open and our lock.
    if (st.st_nlink == 0) return Status(StatusCode::kNotFound, "gone");
    if (!S_ISREG(st.st_mode)) {
      return Status(StatusCode::kDataLoss, "not a regular file");
    }
    auto const size = static_cast<std::uint64_t>(st.st_size);
    if (size > limits_.max_bytes + kChecksumBytes) {
      return Status(
          StatusCode::kDataLoss,
          absl::StrCat("larger (", size, " bytes) than the buffer's bound"));
    }
    auto contents = ReadAll(fd.get(), static_cast<std::size_t>(size));
    if (!contents) return contents.status();
    auto request = ParseStoredFile(name, *contents, limits_.max_bytes);
    if (request) out = std::move(fd);
    return request;
  }

  void CountLocked(Entry const& e) {
    requests_ += 1;
    items_ += e.items;
    bytes_ += e.bytes;
  }
  void ForgetLocked(Entry const& e) {
    requests_ -= 1;
    items_ -= e.items;
    bytes_ -= e.bytes;
  }

  void InsertLocked(std::string const& name, Entry entry) {
    if (claimed_.count(name) != 0) return;
    auto [it, inserted] = index_.emplace(name, std::move(entry));
    if (inserted) CountLocked(it->second);
  }

  void AddDrop(StoreDropReason reason, std::uint64_t items,
               std::uint64_t bytes) {
    auto& d = drops_.try_emplace(reason, StoreDrops{reason}).first->second;
    d.requests += 1;
    d.items += items;
    d.bytes += bytes;
  }

  // Deletes the oldest unclaimed file, unless another process holds it.
  // Returns whether it was this store's to delete.
  bool DeleteLocked(std::string const& name, Entry const& entry) {
    if (entry.in_memory) return true;
    UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return false;
    return ::unlinkat(dir_fd_.get(), name.c_str(), 0) == 0;
  }

  // Drops what is too old, then the oldest while over the byte bound.
  void EnforceBoundsLocked(Clock::time_point now) {
    while (!index_.empty()) {
      auto it = index_.begin();
      auto const reason =
          it->second.created + limits_.max_age < now ? StoreDropReason::kTooOld
          : bytes_ > limits_.max_bytes               ? StoreDropReason::kFull
                                       : std::optional<StoreDropReason>{};
      if (!reason) break;
      if (DeleteLocked(it->first, it->second)) {
        AddDrop(*reason, it->second.items, it->second.bytes);
      }
      ForgetLocked(it->second);
      index_.erase(it);
    }
  }

  // Moves `name` into the set-aside directory (or deletes it when it cannot
  // be moved, so that it never comes back), with one warning.
  void SetAsideLocked(std::string const& name, std::string_view reason,
                      bool warn) {
    auto const aside = std::string(kSetAsideDirectory);
    ::mkdirat(dir_fd_.get(), aside.c_str(), 0700);
    auto const target =
        absl::StrFormat("%s/%020d-%s", aside, NanosSinceEpoch(Clock::now()),
                        std::string_view(name).substr(0, 100));
    bool moved = ::renameat(dir_fd_.get(), name.c_str(), dir_fd_.get(),
                            target.c_str()) == 0;
    if (!moved) ::unlinkat(dir_fd_.get(), name.c_str(), 0);
    if (!warn) return;
    WENDAX_LOG(kWarning) << "The buffer file "
                         << internal::Quoted(Path(name), kMaxQuotedPath)
                         << " cannot be read (" << reason << "); "
                         << (moved ? "it is set aside in " : "it is deleted")
                         << (moved
                                 ? internal::Quoted(Path(aside), kMaxQuotedPath)
                                 : std::string());
  }

  // Deletes the oldest set-aside files beyond the bound.
  void PruneSetAsideLocked() {
    auto const aside = std::string(kSetAsideDirectory);
    UniqueFd fd(::openat(dir_fd_.get(), aside.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    auto names = ListDirectory(::dup(fd.get()));
    if (names.size() <= tuning_.max_set_aside) return;
    std::sort(names.begin(), names.end());
    names.resize(names.size() - tuning_.max_set_aside);
    for (auto const& n : names) ::unlinkat(fd.get(), n.c_str(), 0);
  }

  // The names in a directory (taking over `fd`), without "." and "..".
  static std::vector<std::string> ListDirectory(int fd) {
    std::vector<std::string> names;
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
      if (fd >= 0) ::close(fd);
      return names;
    }
    // A duplicated descriptor shares its offset with the one kept open.
    ::rewinddir(dir);
    while (auto* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
  }

  // Removes a temporary file whose writer is gone: nobody holds its lock
  // and it is older than the moment between its creation and its locking.
  void RemoveIfAbandonedLocked(std::string const& name) {
    UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return;
    auto const modified =
        Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (Clock::now() - modified < std::chrono::seconds(1)) return;
    ::unlinkat(dir_fd_.get(), name.c_str(), 0);
  }

  // Reads the directory: files that other processes (or an earlier one)
  // left join the index, abandoned temporary files are removed, and files
  // that are not stored requests or cannot be are set aside.
  void ScanLocked(Clock::time_point now) {
    last_scan_ = std::chrono::steady_clock::now();
    auto names = ListDirectory(::dup(dir_fd_.get()));
    std::size_t set_aside = 0;
    for (auto const& name : names) {
      if (name == kSetAsideDirectory) continue;
      if (absl::StartsWith(name, kTempPrefix)) {
        RemoveIfAbandonedLocked(name);
        continue;
      }
      if (index_.count(name) != 0 || claimed_.count(name) != 0) continue;
      struct stat st;
      if (::fstatat(dir_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
              0 ||
          S_ISDIR(st.st_mode)) {
        continue;
      }
      auto const parsed = ParseStoredFileName(name);
      auto const size = static_cast<std::uint64_t>(st.st_size);
      std::string_view problem;
      if (!parsed) {
        problem = "not a buffer file";
      } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
      } else if (size < kChecksumBytes) {
        problem = "shorter than its checksum";
      } else if (size - kChecksumBytes > limits_.max_bytes) {
        problem = "larger than the buffer's bound";
      }
      if (problem.empty()) {
        InsertLocked(name, Entry{parsed->items,
                                 size - kChecksumBytes,
                                 parsed->created,
                                 false,
                                 {}});
        continue;
      }
      // A file that another process has claimed is not touched.
      if (S_ISREG(st.st_mode)) {
        UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      }
      // A directory full of foreign files gives a few lines, not one each.
      SetAsideLocked(name, problem, set_aside < kMaxWarningsPerScan);
      ++set_aside;
      AddDrop(StoreDropReason::kUnreadable, parsed ? parsed->items : 0, size);
    }
    if (set_aside > kMaxWarningsPerScan) {
      WENDAX_LOG(kWarning)
          << set_aside - kMaxWarningsPerScan
          << " more unreadable file(s) of the buffer directory "
          << internal::Quoted(directory_, kMaxQuotedPath) << " are set aside";
    }
    if (set_aside != 0) PruneSetAsideLocked();
    EnforceBoundsLocked(now);
  }

  std::string const directory_;
  UniqueFd const dir_fd_;
  DeliveryStoreLimits const limits_;
  DiskStoreTuning const tuning_;
  std::uint64_t const writer_;
  std::atomic<std::uint64_t> next_seq_{0};

  mutable std::mutex mu_;
  // Unclaimed requests by file name, which sorts them oldest first.
  std::map<std::string, Entry> index_;
  std::map<std::string, Claimed> claimed_;
  std::uint64_t requests_ = 0;
  std::uint64_t items_ = 0;
  std::uint64_t bytes_ = 0;
  std::map<StoreDropReason, StoreDrops> drops_;
  std::chrono::steady_clock::time_point last_scan_;
  bool write_failing_ = false;
};

}  // namespace

std::string MakeStoredFileName(Clock::time_point created, std::uint64_t writer,
                               std::uint64_t seq, std::uint64_t items) {
  return absl::StrFormat("%020d-%016x-%016x-%d%s", NanosSinceEpoch(created),
                         writer, seq, items, kSuffix);
}

std::optional<StoredFileName> ParseStoredFileName(std::string_view file_name) {
  auto name = AbslView(file_name);
  if (!absl::ConsumeSuffix(&name, kSuffix)) return std::nullopt;
  std::vector<absl::string_view> parts = absl::StrSplit(name, '-');
  if (parts.size() != 4 || !IsDigits(parts[0], 20) || !IsHex(parts[1], 16) ||
      !IsHex(parts[2], 16) || parts[3].empty() || parts[3].size() > 20 ||
      !IsDigits(parts[3], parts[3].size())) {
    return std::nullopt;
  }
  std::uint64_t ns = 0;
  std::uint64_t items = 0;
  if (!absl::SimpleAtoi(parts[0], &ns) || !absl::SimpleAtoi(parts[3], &items)) {
    return std::nullopt;
  }
  // Times beyond what the clock can hold are not ones this store wrote.
  if (ns > static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Clock::duration::max())
                   .count())) {
    return std::nullopt;
  }
  return StoredFileName{
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(static_cast<std::int64_t>(ns)))),
      items};
}

std::string MakeStoredFileContents(std::string_view payload) {
  return absl::StrCat(AbslView(payload), ChecksumTrailer(payload));
}

StatusOr<StoredRequest> ParseStoredFile(std::string_view name,
                                        std::string_view contents,
                                        std::size_t max_payload_bytes) {
  auto error = [&](absl::string_view what) {
    return Status(
        StatusCode::kDataLoss,
        absl::StrCat("the buffer file ", internal::Quoted(name, kMaxQuotedPath),
                     " ", what));
  };
  auto const parsed = ParseStoredFileName(name);
  if (!parsed) return error("is not named as a buffer file");
  if (contents.size() < kChecksumBytes) {
    return error("is shorter than its checksum");
  }
  auto const payload = contents.substr(0, contents.size() - kChecksumBytes);
  if (payload.size() > max_payload_bytes) {
    return error(absl::StrCat("holds ", payload.size(),
                              " bytes, more than the bound of ",
                              max_payload_bytes));
  }
  if (contents.substr(payload.size()) != ChecksumTrailer(payload)) {
    return error("does not match its checksum");
  }
  return StoredRequest{std::string(payload), parsed->items, std::string(name)};
}

StatusOr<std::unique_ptr<DeliveryStore>> MakeDiskDeliveryStore(
    std::string directory, DeliveryStoreLimits limits, DiskStoreTuning tuning) {
  if (directory.empty()) {
    return Status(StatusCode::kInvalidArgument,
                  "the buffer directory is empty");
  }
  auto status = MakeDirectories(directory);
  if (!status.ok()) return status;
  UniqueFd dir_fd(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    return Status(StatusCode::kFailedPrecondition,
                  absl::StrCat("cannot open the buffer directory ",
                               internal::Quoted(directory, kMaxQuotedPath),
                               ": ", ErrnoText(errno)));
  }
  auto const entropy = internal::FetchEntropy(2);
  auto const writer = (std::uint64_t{entropy[0]} << 32) | entropy[1];
  auto store = std::make_unique<DiskDeliveryStore>(std::move(directory),
                                                   std::move(dir_fd), limits,
                                                   std::move(tuning), writer);
  status = store->Start();
  if (!status.ok()) return status;
  return std::unique_ptr<DeliveryStore>(std::move(store));
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
