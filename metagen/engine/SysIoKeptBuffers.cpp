/*
 * Lends large read buffers out of a shared set through a per-thread pointer, so that one reader's
 * memory serves the next. A SysIoKeptBuffersScope sets the pointer, Acquire reads it and remembers
 * the lending set, and Release returns the buffer to that set even when the scope has ended since.
 * With no set lent, buffers come from the heap and go back to it.
 */
#include "SysIoKeptBuffers.h"

#include <new>

namespace {

thread_local SysIoKeptBuffers* t_lentBuffers = nullptr;

uint8_t* NewBuffer(size_t size, size_t* capacity) {
  const size_t wanted = size == 0 ? 1 : size;
  auto* bytes = new (std::nothrow) uint8_t[wanted];
  *capacity = bytes == nullptr ? 0 : wanted;
  return bytes;
}

}  // namespace

uint8_t* SysIoKeptBuffers::Take(size_t size, size_t* capacity) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
      // Best fit: with 64 KB and 256 KB kept, a request for 50 KB takes the 64 KB buffer and
      // leaves the larger one.
      if (kept_[i].capacity >= size && (best == kept_.size() || kept_[i].capacity < kept_[best].capacity)) best = i;
    }
    if (best < kept_.size()) {
      Kept taken = std::move(kept_[best]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
      keptBytes_ -= taken.capacity;
      *capacity = taken.capacity;
      return taken.bytes.release();
    }
  }
  return NewBuffer(size, capacity);
}

void SysIoKeptBuffers::Give(uint8_t* buffer, size_t capacity) {
  if (buffer == nullptr) return;
  std::unique_ptr<uint8_t[]> bytes(buffer);
  std::lock_guard<std::mutex> hold(lock_);
  // The unique_ptr already owns the buffer, so returning here frees it.
  if (keptBytes_ + capacity > kKeptLimit) return;
  try {
    kept_.push_back(Kept{std::move(bytes), capacity});
    // Counted only after the push, so a throwing push_back leaves the total right.
    keptBytes_ += capacity;
  } catch (const std::bad_alloc&) {
    // Only a later read's fresh pages are lost.
  }
}

size_t SysIoKeptBuffers::KeptCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return kept_.size();
}

SysIoKeptBuffersScope::SysIoKeptBuffersScope(SysIoKeptBuffers* buffers) : outer_(t_lentBuffers) {
  t_lentBuffers = buffers;
}

SysIoKeptBuffersScope::~SysIoKeptBuffersScope() { t_lentBuffers = outer_; }

bool SysIoReadBuffer::Acquire(size_t size) {
  if (bytes_ != nullptr && capacity_ >= size) return true;
  Release();
  owner_ = t_lentBuffers;
  bytes_ = owner_ != nullptr ? owner_->Take(size, &capacity_) : NewBuffer(size, &capacity_);
  return bytes_ != nullptr;
}

void SysIoReadBuffer::Release() {
  if (bytes_ != nullptr) {
    if (owner_ != nullptr) {
      owner_->Give(bytes_, capacity_);
    } else {
      delete[] bytes_;
    }
  }
  bytes_ = nullptr;
  capacity_ = 0;
  owner_ = nullptr;
}
