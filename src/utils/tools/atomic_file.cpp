#include "utils/tools/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace obv::tools {
namespace {

Error ErrnoError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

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
  written_ += buf_.size();
  buf_.clear();
}

Status AtomicFile::Commit(bool sync) {
  if (done_) return err_;
  Flush();
  if (!err_ && sync && ::fsync(fd_) != 0) err_ = ErrnoError("sync", tmp_, errno);
  if (fd_ >= 0) {
    ::close(fd_);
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
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return name;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS)
      return std::unexpected(ErrnoError("rename", path, errno));
    // A file system without the no-replace flag: look first, then rename.
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), name.c_str()) == 0) return name;
    return std::unexpected(ErrnoError("rename", path, errno));
  }
  return Fail("rename " + path + ": every name beside it is taken");
}

}  // namespace obv::tools
