// A file written whole in pieces: under a temporary name beside it, synced
// and renamed into place only once every piece is there (as WriteFileWhole
// writes one from memory), so an output of any size never has to be held
// in memory whole, and a reader never sees half of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace xchg {

class FileWhole {
 public:
  FileWhole() = default;
  FileWhole(const FileWhole&) = delete;
  FileWhole& operator=(const FileWhole&) = delete;
  ~FileWhole();  // a file not put in place is removed

  // Starts PATH.part; false with "cannot write PATH: reason". A symbolic
  // link is followed: the file it leads to is what is replaced (its .part
  // beside it), the link stays. PATH "-" is the standard output, and a
  // device or a named pipe (/dev/null, a FIFO a reader waits on) cannot be
  // replaced by a file: those take the pieces as they come (past the first
  // buffer's worth), never synced or renamed. A device or a pipe is opened
  // only when the first bytes go out, so that a pipe whose reader never
  // comes is not waited on when nothing is written.
  bool Open(const std::string& path, std::string* error);
  void Add(std::string_view bytes);  // buffered; a failure shows at Ready
  void Add(const uint8_t* bytes, size_t n) { Add(std::string_view(reinterpret_cast<const char*>(bytes), n)); }
  // Whether the bytes go out as they come rather than into a file renamed
  // into place at the end.
  bool Streams() const { return direct_; }
  // The first of two steps, so that files written together are replaced
  // together: writes what is left and syncs it (a stream: writes what is
  // left). False with "cannot write PATH: reason"; the temporary file is
  // then removed.
  bool Ready(std::string* error);
  // The second: renames the synced file into place (a stream: nothing left
  // to do). Only after Ready.
  bool Commit(std::string* error);
  // Both steps.
  bool Finish(std::string* error) { return Ready(error) && Commit(error); }
  // Removes the temporary file, written or ready.
  void Abandon();

 private:
  bool Flush();
  std::string Shown() const;
  bool open_ = false;    // between Open and Ready (or Abandon)
  bool direct_ = false;  // the standard output, a device or a pipe
  std::string path_;     // as the command names it
  std::string place_;    // the file a link leads to, else the path itself
  std::string temp_;     // place_.part while it exists
  int fd_ = -1;
  int errno_ = 0;  // the first failed write's
  std::string buffer_;
};

}  // namespace xchg
