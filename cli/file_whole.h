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

  // Starts PATH.part; false with "cannot write PATH: reason". PATH "-" is
  // the standard output, written as the pieces come (past the first
  // buffer's worth), never synced or renamed.
  bool Open(const std::string& path, std::string* error);
  void Add(std::string_view bytes);  // buffered; a failure shows at Finish
  void Add(const uint8_t* bytes, size_t n) { Add(std::string_view(reinterpret_cast<const char*>(bytes), n)); }
  // Writes what is left, syncs and renames it into place.
  bool Finish(std::string* error);
  // Removes the temporary file.
  void Abandon();

 private:
  bool Flush();
  std::string Shown() const;
  bool stdout_ = false;
  std::string path_;
  int fd_ = -1;
  int errno_ = 0;  // the first failed write's
  std::string buffer_;
};

}  // namespace xchg
