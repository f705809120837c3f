#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "XpString.h"

// Interlocked decrement returning the new value.
inline std::int32_t XpAtomicDecrement(std::atomic<std::int32_t>& value) {
  return value.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

namespace XpSharedPtrDetail {

// Counter block shared by every pointer to one object; an empty pointer owns a block too.
class _XpSharedCounterBase {
 public:
  _XpSharedCounterBase() = default;
  _XpSharedCounterBase(const _XpSharedCounterBase&) = delete;
  _XpSharedCounterBase& operator=(const _XpSharedCounterBase&) = delete;
  virtual ~_XpSharedCounterBase() = default;

  void AddRef() { use_.fetch_add(1, std::memory_order_relaxed); }
  void AddWeak() { weak_.fetch_add(1, std::memory_order_relaxed); }
  // Adds a use only while the object still lives (a weak reference turning strong).
  bool TryAddRef() {
    std::int32_t count = use_.load(std::memory_order_relaxed);
    while (count > 0) {
      if (use_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  virtual void Release() {
    if (XpAtomicDecrement(use_) != 0) return;
    DestroyObject();
    ReleaseWeak();
  }
  virtual void ReleaseWeak() {
    if (XpAtomicDecrement(weak_) == 0) delete this;
  }
  std::int32_t UseCount() const { return use_.load(); }

 protected:
  virtual void DestroyObject() {}

 private:
  std::atomic<std::int32_t> use_{1};
  std::atomic<std::int32_t> weak_{1};
};

// Deletes the object as the type with which its first pointer was created.
template <typename T>
class _XpSharedCounter final : public _XpSharedCounterBase {
 public:
  explicit _XpSharedCounter(T* object) : object_(object) {}

 protected:
  void DestroyObject() override {
    T* object = object_;
    object_ = nullptr;
    delete object;
  }

 private:
  T* object_;
};

}  // namespace XpSharedPtrDetail

// Shared-ownership pointer; counts change with interlocked operations, so copies of one pointer
// may be made and dropped on any threads at once.
template <typename T>
class XpSharedPtr {
 public:
  XpSharedPtr() : object_(nullptr), counter_(new XpSharedPtrDetail::_XpSharedCounterBase()) {}
  XpSharedPtr(std::nullptr_t) : XpSharedPtr() {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  explicit XpSharedPtr(U* object)
      : object_(object),
        counter_(object ? static_cast<XpSharedPtrDetail::_XpSharedCounterBase*>(
                              new XpSharedPtrDetail::_XpSharedCounter<U>(object))
                        : new XpSharedPtrDetail::_XpSharedCounterBase()) {}
  XpSharedPtr(const XpSharedPtr& other) : object_(other.object_), counter_(other.counter_) { counter_->AddRef(); }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  XpSharedPtr(const XpSharedPtr<U>& other) : object_(other.object_), counter_(other.counter_) {  // NOLINT
    counter_->AddRef();
  }
  ~XpSharedPtr() { counter_->Release(); }

  XpSharedPtr& operator=(const XpSharedPtr& other) {
    Assign(other);
    return *this;
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  XpSharedPtr& operator=(const XpSharedPtr<U>& other) {
    Take(other.object_, other.counter_);
    return *this;
  }
  void Assign(const XpSharedPtr& other) { Take(other.object_, other.counter_); }

  // Run-time cast copy: shares the block when the cast succeeds, empty otherwise.
  template <typename U>
  static XpSharedPtr DynamicCast(const XpSharedPtr<U>& source) {
    XpSharedPtr result;
    T* cast = source.object_ ? dynamic_cast<T*>(source.object_) : nullptr;
    if (cast) result.Take(cast, source.counter_);
    return result;
  }

  void Reset() {
    auto* fresh = new XpSharedPtrDetail::_XpSharedCounterBase();
    counter_->Release();
    counter_ = fresh;
    object_ = nullptr;
  }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool IsNull() const { return object_ == nullptr; }
  std::int32_t UseCount() const { return counter_->UseCount(); }
  bool SharesWith(const void* counter) const { return counter_ == counter; }
  const void* Counter() const { return counter_; }

 private:
  template <typename U>
  friend class XpSharedPtr;
  template <typename U>
  friend class XpWeakPtr;

  // Takes words already read from the source: the release may destroy the object that holds the
  // source (p = p->next). Adding before releasing keeps assignment within one block safe.
  void Take(T* object, XpSharedPtrDetail::_XpSharedCounterBase* counter) {
    counter->AddRef();
    counter_->Release();
    counter_ = counter;
    object_ = object;
  }

  T* object_;
  XpSharedPtrDetail::_XpSharedCounterBase* counter_;
};

// Weak reference: holds the counter block's weak count only, so it never keeps the object alive;
// Lock gives a strong pointer, empty once the last strong one has gone.
template <typename T>
class XpWeakPtr {
 public:
  XpWeakPtr() = default;
  XpWeakPtr(const XpSharedPtr<T>& strong) { Attach(strong.object_, strong.counter_); }  // NOLINT
  XpWeakPtr(const XpWeakPtr& other) { Attach(other.object_, other.counter_); }
  XpWeakPtr& operator=(const XpWeakPtr& other) {
    if (this != &other) {
      auto* object = other.object_;
      auto* counter = other.counter_;
      if (counter) counter->AddWeak();
      Detach();
      object_ = object;
      counter_ = counter;
    }
    return *this;
  }
  XpWeakPtr& operator=(const XpSharedPtr<T>& strong) { return *this = XpWeakPtr(strong); }
  ~XpWeakPtr() { Detach(); }

  XpSharedPtr<T> Lock() const {
    XpSharedPtr<T> result;
    if (counter_ && object_ && counter_->TryAddRef()) {
      result.counter_->Release();
      result.counter_ = counter_;
      result.object_ = object_;
    }
    return result;
  }
  void Reset() { Detach(); }

 private:
  void Attach(T* object, XpSharedPtrDetail::_XpSharedCounterBase* counter) {
    object_ = object;
    counter_ = counter;
    if (counter_) counter_->AddWeak();
  }
  void Detach() {
    if (counter_) counter_->ReleaseWeak();
    counter_ = nullptr;
    object_ = nullptr;
  }

  T* object_ = nullptr;
  XpSharedPtrDetail::_XpSharedCounterBase* counter_ = nullptr;
};

template <typename T, typename U>
inline bool operator==(const XpSharedPtr<T>& a, const XpSharedPtr<U>& b) {
  return a.Get() == b.Get();
}

template <typename T, typename... Args>
inline XpSharedPtr<T> XpMakeShared(Args&&... args) {
  return XpSharedPtr<T>(new T(std::forward<Args>(args)...));
}

// Optional value of the metadata records; reading an empty one throws.
template <typename T>
class Nullable {
 public:
  Nullable() = default;
  Nullable(const T& value) : value_(value), hasValue_(true) {}  // NOLINT
  Nullable& operator=(const T& value) {
    Set(value);
    return *this;
  }

  void Set(const T& value) {
    value_ = value;
    hasValue_ = true;
  }
  void Clear() {
    value_ = T();
    hasValue_ = false;
  }
  bool HasValue() const { return hasValue_; }
  T& Value() {
    if (!hasValue_) throw std::logic_error("InvalidOperationException");
    return value_;
  }
  const T& Value() const {
    if (!hasValue_) throw std::logic_error("InvalidOperationException");
    return value_;
  }
  const T& ValueOr(const T& fallback) const { return hasValue_ ? value_ : fallback; }

 private:
  T value_{};
  bool hasValue_ = false;
};
