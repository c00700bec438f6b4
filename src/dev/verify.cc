// The verify command: each installed package folder compared with the
// record of what its install put there, by walking the folder and hashing
// its files side by side.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/record.h"
#include "kio/kio.h"
#include "ksign/ksign.h"

namespace {

// Files are read in blocks of this size, each hashed while it is still in
// the processor's cache.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;
// Hashing threads: enough to keep a few cores busy and the disk's queue fed.
constexpr unsigned kMaxHashers = 4;

// Opens `path` below the folder `root` through no link, neither in its last
// part nor on the way, whatever a neighbour puts in the tree meanwhile.
// Returns the descriptor, or -1 with errno set.
int OpenBelow(int root, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // A system without openat2: one part at a time, each through no link.
  int dir = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t at = 0; dir >= 0;) {
    const std::size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    const int next = ::openat(dir, part.c_str(),
                              (slash == std::string::npos ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    if (slash == std::string::npos || next < 0) return next;
    dir = next;
    at = slash + 1;
  }
  return -1;
}

// A file whose size is as recorded, to be hashed.
struct Job {
  std::string path;
  std::size_t entry;   // in the record
  bool differs = false;
  int error = 0;       // errno of an open or a read that failed
};

// Hashes files and compares them with the record on a few threads, taking
// each job as the walk of the tree hands it over, so that the hashing runs
// beside the walk.
class Hashers {
 public:
  Hashers(int root, const Record& record) : root_(root), record_(record) {
    const unsigned hashers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHashers);
    for (unsigned t = 0; t < hashers; ++t) threads_.emplace_back([this] { Work(); });
  }
  ~Hashers() { Finish(); }

  void Add(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));  // a deque: the jobs taken stay where they are
    more_.notify_one();
  }

  // Every job done, once the walk has handed over the last.
  std::deque<Job>& Finish() {
    {
      std::lock_guard lock(mutex_);
      walked_ = true;
      more_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return jobs_;
  }

 private:
  void Work() {
    ksign::Sha256 hasher;
    kio::Bytes block(kReadBlock);
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [this] { return next_ < jobs_.size() || walked_; });
        if (next_ == jobs_.size()) return;
        job = &jobs_[next_++];
      }
      Check(*job, hasher, block);
    }
  }

  void Check(Job& job, ksign::Sha256& hasher, kio::Bytes& block) {
    const kzip::Made& want = record_[job.entry];
    kio::File file(OpenBelow(root_, job.path, O_RDONLY | O_NONBLOCK));
    if (!file) {
      job.error = errno;
      return;
    }
    // A file no larger than the block is read in one call: one byte more
    // than it holds, so that a read that comes back short has met its end.
    std::int64_t size = 0;
    for (;;) {
      const std::size_t ask = static_cast<std::size_t>(std::min<std::int64_t>(
          want.size - size + 1, static_cast<std::int64_t>(block.size())));
      const ssize_t got = ::read(file.fd(), block.data(), ask);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        job.error = errno;
        return;
      }
      hasher.Update(kio::ByteView(block).first(static_cast<std::size_t>(got)));
      size += got;
      if (static_cast<std::size_t>(got) < ask) break;
    }
    const kio::Bytes digest = hasher.Finish();
    job.differs = size != want.size || !std::equal(digest.begin(), digest.end(), want.sha256.begin(), want.sha256.end());
  }

  const int root_;
  const Record& record_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<Job> jobs_;
  std::size_t next_ = 0;
  bool walked_ = false;
  std::vector<std::thread> threads_;
};

struct Difference {
  std::string path;
  std::string_view kind;  // changed, missing, added, mode
  bool operator<(const Difference& o) const { return path != o.path ? path < o.path : kind < o.kind; }
};

// The differences between the folder `name` and its record; an error when
// the folder cannot be read through.
std::pair<std::vector<Difference>, kio::Error> Compare(const kio::File& here, const std::string& name,
                                                       const Record& record) {
  std::unordered_map<std::string_view, std::size_t> recorded;
  recorded.reserve(record.size());
  for (std::size_t i = 0; i < record.size(); ++i) recorded.emplace(record[i].path, i);
  std::vector<bool> seen(record.size());
  std::vector<Difference> differences;
  auto [root, root_err] = kio::OpenAt(here, name, O_RDONLY | O_DIRECTORY);
  if (root_err) return {{}, root_err};
  Hashers hashers(root.fd(), record);
  // Breadth first, one folder open at a time, each reached from the top
  // through no link.
  std::vector<std::string> folders{""};
  for (std::size_t f = 0; f < folders.size(); ++f) {
    const std::string folder = folders[f];  // the vector grows below
    const int fd = folder.empty() ? ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : OpenBelow(root.fd(), folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return {{}, kio::Error("./" + name + "/" + folder + ": " + kio::Errno(errno).message())};
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      const int err = errno;
      ::close(fd);
      return {{}, kio::Errno(err)};
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) break;
      const std::string_view base = entry->d_name;
      if (base == "." || base == "..") continue;
      std::string path = folder.empty() ? std::string(base) : folder + "/" + std::string(base);
      struct stat st {};
      if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        ::closedir(stream);
        return {{}, kio::Error("./" + name + "/" + path + ": " + kio::Errno(err).message())};
      }
      const auto found = recorded.find(path);
      if (found == recorded.end()) {
        differences.push_back({std::move(path), "added"});
        continue;
      }
      const kzip::Made& want = record[found->second];
      seen[found->second] = true;
      // A link, a pipe or a device in a recorded entry's place, or a folder
      // where a file was: changed, and not looked into.
      if (want.dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        differences.push_back({std::move(path), "changed"});
        continue;
      }
      if ((st.st_mode & 07777) != want.mode) differences.push_back({path, "mode"});
      if (want.dir) {
        folders.push_back(std::move(path));
      } else if (st.st_size != want.size) {
        differences.push_back({std::move(path), "changed"});
      } else {
        hashers.Add({std::move(path), found->second});
      }
    }
    const int err = errno;
    ::closedir(stream);
    if (err) return {{}, kio::Errno(err)};
  }

  for (Job& job : hashers.Finish()) {
    // A file that cannot be read through cannot be checked.
    if (job.error) return {{}, kio::Error("./" + name + "/" + job.path + ": " + kio::Errno(job.error).message())};
    if (job.differs) differences.push_back({std::move(job.path), "changed"});
  }
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (!seen[i]) differences.push_back({record[i].path, "missing"});
  }
  std::sort(differences.begin(), differences.end());
  return {std::move(differences), kio::Error()};
}

// Verifies one package folder, with its lines; false when it printed an
// error line or a difference.
bool VerifyOne(const kio::File& here, const std::string& name) {
  const std::string shown = kio::Visible(name);
  auto [record, record_err] = LoadRecord(here, name);
  if (record_err) {
    std::printf("%s : record unreadable, cannot verify\n", shown.c_str());
    kio::Cause("verify " + name, record_err.message());
    return false;
  }
  if (!record) {
    std::printf("%s : no record, cannot verify\n", shown.c_str());
    return false;
  }
  auto [differences, err] = Compare(here, name, *record);
  if (err) {
    std::printf("%s : cannot verify\n", shown.c_str());
    kio::Cause("verify " + name, err.message());
    return false;
  }
  for (const Difference& d : differences) {
    std::printf("%s : %.*s %s\n", shown.c_str(), static_cast<int>(d.kind.size()), d.kind.data(),
                kio::Visible(d.path).c_str());
  }
  if (differences.empty()) {
    const auto files = std::count_if(record->begin(), record->end(), [](const kzip::Made& m) { return !m.dir; });
    std::printf("%s : verified, %lld files\n", shown.c_str(), static_cast<long long>(files));
    return true;
  }
  std::printf("%s : %zu difference%s\n", shown.c_str(), differences.size(), differences.size() == 1 ? "" : "s");
  return false;
}

}  // namespace

void Verify(Run& run, const std::vector<std::string>& names) {
  auto [here, here_err] = kio::Open(".", "r");
  if (here_err) throw kio::Fault("cannot open the program's folder : " + here_err.message());
  std::vector<std::string> packages;
  if (names.empty()) {
    // Every package folder of ours, as the list shows them.
    auto [all, err] = InstalledFolders(here);
    if (err) {
      run.Fail();
      std::printf("cannot verify : ./\n");
      kio::Cause("verify ./", err.message());
      return;
    }
    for (Installed& folder : all) {
      if (!folder.marker.foreign) packages.push_back(std::move(folder.name));
    }
  }
  for (const std::string& name : names) {
    if (!ValidPackageName(name)) {
      run.Fail();
      std::printf("cannot verify : invalid name\n");
      continue;
    }
    auto [marker, marker_err] = ReadMarker(here, name);
    if (marker_err || marker.foreign) {
      run.Fail();
      std::printf("%s : not installed\n", kio::Visible(name).c_str());
      continue;
    }
    packages.push_back(name);
  }
  for (const std::string& name : packages) {
    if (!VerifyOne(here, name)) run.Fail();
  }
}
