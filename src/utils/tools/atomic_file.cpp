/*
 * Reads a regular file whole, replaces a file by way of a temporary one, and renames a file aside.
 * In AtomicFile the first error stays in err_: from then on Flush drops bytes unwritten and Commit
 * skips the sync and the rename, so callers may append without checking and look only at Commit's
 * result. done_ tells the destructor that Commit has already dealt with the temporary file.
 */
#include "utils/tools/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/tools/defer.h"

namespace obv::tools {
namespace {

Error ErrnoError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::expected<std::string, FileReadFailure> ReadRegularFile(const std::string& path,
                                                            size_t max_bytes, size_t spare) {
  using Kind = FileReadFailure::Kind;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadFailure{Kind::kOpen, errno});
  const Defer close_fd([fd] { ::close(fd); });
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(FileReadFailure{Kind::kStat, errno});
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(FileReadFailure{Kind::kNotRegular, 0, st.st_mode});
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(FileReadFailure{Kind::kTooLarge, 0, 0, size});
  // Straight into the text, one byte more than the size to see the end at once.
  std::string content;
  content.reserve(static_cast<size_t>(size) + 1 + spare);
  content.resize(static_cast<size_t>(size) + 1);
  size_t got = 0;
  while (got <= max_bytes) {
    // A file of 10 bytes gets room for 11, so the second read returns 0 without growing; one that
    // grew doubles the buffer, up to one byte past the limit.
    if (got == content.size()) content.resize(std::min(content.size() * 2, max_bytes + 1));
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileReadFailure{Kind::kRead, errno});
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return std::unexpected(FileReadFailure{Kind::kTooLarge, 0, 0, got});
  content.resize(got);
  if (content.capacity() < got + spare) content.reserve(got + spare);
  return content;
}

AtomicFile::AtomicFile(std::string path, size_t buffer_size)
    : path_(std::move(path)), tmp_(path_ + ".tmp") {
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) err_ = ErrnoError("open", tmp_, errno);
  buf_.reserve(buffer_size > 0 ? buffer_size : 1);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(tmp_.c_str());
}

void AtomicFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    // An empty buffer with room for 256 KiB takes 600 KiB as 256, 256 and 88; the last 88 wait for
    // Commit.
    if (buf_.size() == buf_.capacity()) Flush();
    const size_t n = std::min(bytes.size(), buf_.capacity() - buf_.size());
    buf_.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
}

void AtomicFile::Flush() {
  const char* p = buf_.data();
  size_t left = buf_.size();
  while (!err_ && left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = ErrnoError("write", tmp_, errno);
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Bytes dropped after an error count too, so size() stays what was appended.
  written_ += buf_.size();
  buf_.clear();
}

Status AtomicFile::Commit(bool sync) {
  if (done_) return err_;
  Flush();
  // Comes before the rename, so that after a power loss the target's name does not lead to data
  // that never reached the disk.
  if (!err_ && sync && ::fsync(fd_) != 0) err_ = ErrnoError("sync", tmp_, errno);
  if (fd_ >= 0) {
    ::close(fd_);
    // Keeps the destructor from closing a number that another open may have got since.
    fd_ = -1;
  }
  if (!err_ && ::rename(tmp_.c_str(), path_.c_str()) != 0) err_ = ErrnoError("rename", tmp_, errno);
  if (err_) ::unlink(tmp_.c_str());
  done_ = true;
  return err_;
}

Result<std::string> MoveAside(const std::string& path, std::string_view suffix) {
  std::string base = path;
  base += suffix;
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    // The kernel checks and renames in one step, so a name taken in between is not overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return name;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS)
      return std::unexpected(ErrnoError("rename", path, errno));
    // A file system without the no-replace flag: look first, then rename.
    struct stat st {};
    // lstat does not follow links, so a dangling link also counts as taken.
    if (::lstat(name.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), name.c_str()) == 0) return name;
    return std::unexpected(ErrnoError("rename", path, errno));
  }
  return Fail("rename " + path + ": every name beside it is taken");
}

}  // namespace obv::tools
