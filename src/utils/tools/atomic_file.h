// Replacing a file whole, and moving one aside. An AtomicFile is used by one task at a time;
// MoveAside is stateless.
//   tools::AtomicFile f(path);      // writes "<path>.tmp"
//   f.Append("{"); ...             // through one buffer
//   if (auto err = f.Commit(/*sync=*/true)) ...   // flushed, renamed over path
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/global_vars/runtime.h"
#include "utils/tools/error.h"

namespace obv::tools {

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
