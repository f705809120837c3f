#pragma once

#include <cstddef>
#include <string>

namespace qln {

// A named POSIX shared-memory object mapped read-write: the stand-in for a Windows named file
// mapping backed by the paging file.
//
// Open creates the object with mode 0600 or opens the existing one, refuses one that another
// user owns (EACCES), sizes it to the asked size and maps all of it. A new object reads as zeros.
// The mapping lives until Close or destruction; the name lives until Unlink, independently of
// any mapping. Not thread-safe.
class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // name: "/" followed by a name without '/'. 0 or an errno value; existed tells whether the
  // object was there before.
  int Open(const std::string& name, std::size_t size, bool* existed);
  bool IsOpen() const { return data_ != nullptr; }
  void* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  // Unmaps.
  void Close();

  // Removes the name; 0 or an errno value.
  static int Unlink(const std::string& name);

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qln
