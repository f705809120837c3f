/*
 * Carries a list of object handles together with a total size given by the creator; nothing here
 * adds the sizes up or checks them against the handles.
 */
#pragma once

#include <cstdint>
#include <vector>

// Handles of objects to transfer and their total size.
class IZofDBObjectCollection {
 public:
  virtual ~IZofDBObjectCollection() = default;
  virtual const std::vector<std::uint32_t>& GetHandles() const = 0;
  virtual std::int64_t GetTotalSize() const = 0;
};

class ZovDBObjectCollection : public IZofDBObjectCollection {
 public:
  ZovDBObjectCollection(std::vector<std::uint32_t> handles, std::int64_t totalSize)
      : handles_(std::move(handles)), totalSize_(totalSize) {}
  // The reference points into this object and must not be used after it is gone.
  const std::vector<std::uint32_t>& GetHandles() const override { return handles_; }
  std::int64_t GetTotalSize() const override { return totalSize_; }

 private:
  std::vector<std::uint32_t> handles_;
  std::int64_t totalSize_;
};
