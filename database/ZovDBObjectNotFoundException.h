#pragma once

#include <cstdint>
#include <stdexcept>

// A row that must exist for an object id is missing.
class ZovDBObjectNotFoundException : public std::runtime_error {
 public:
  explicit ZovDBObjectNotFoundException(std::int64_t objectId)
      : std::runtime_error("Object not found."), objectId_(objectId) {}
  std::int64_t GetObjectId() const { return objectId_; }

 private:
  std::int64_t objectId_;
};
