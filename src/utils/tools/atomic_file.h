// Whole files: reading one that must be a regular file, replacing one, moving one aside. An
// AtomicFile is used by one task at a time; ReadRegularFile and MoveAside are stateless.
//   tools::AtomicFile f(path);      // writes "<path>.tmp"
//   f.Append("{"); ...             // through one buffer
//   if (auto err = f.Commit(/*sync=*/true)) ...   // flushed, renamed over path
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::tools {

// Why ReadRegularFile failed: the step and its errno (kOpen, kStat, kRead), the file's type
// (kNotRegular) or the size seen (kTooLarge).
struct FileReadFailure {
  enum class Kind { kOpen, kStat, kNotRegular, kTooLarge, kRead } kind;
  int err = 0;
  mode_t mode = 0;
  uint64_t size = 0;
};

// The whole file at path, which must be a regular file of at most max_bytes. Opens without
// blocking (a FIFO or a device never holds the caller), checks the opened file before reading,
// reads at most one byte past the limit (a file may grow meanwhile) and leaves spare bytes of
// capacity after the text (a parser's padding, so it parses in place).
std::expected<std::string, FileReadFailure> ReadRegularFile(const std::string& path,
                                                            size_t max_bytes = SIZE_MAX - 1,
                                                            size_t spare = 0);

// The bytes go through one buffer into a temporary file beside the target ("<path>.tmp");
// Commit writes the rest, flushes it to the disk when asked, and renames it over the target, so
// readers see the old content or the new one, never a part. Without a Commit (or when a write
// fails) the temporary file is removed and the target stays as it was.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path, size_t buffer_size = 256 * 1024);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void Append(std::string_view bytes);
  void Append(char c) {
    if (buf_.size() == buf_.capacity()) Flush();
    buf_.push_back(c);
  }
  // Bytes appended so far.
  size_t size() const { return written_ + buf_.size(); }
  // The first error met (opening, writing, flushing or renaming), if any.
  Status Commit(bool sync);

 private:
  void Flush();

  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  std::string buf_;
  size_t written_ = 0;
  Status err_;
  bool done_ = false;
};

// Commits the file flushed to the disk, with the log line of LogFileWriteBytes (helpers.h).
Status LogFileCommit(AtomicFile& file, const Runtime& rt);

// Renames path to path + suffix, or to path + suffix + "-2", "-3", ... when that name is taken:
// an earlier file is never replaced. Gives the new name. Works for any kind of file (a folder
// too).
Result<std::string> MoveAside(const std::string& path, std::string_view suffix);

}  // namespace obv::tools
