/*
 * Keeps one entry per failing key with the time its wait ends; a wait that runs out leaves the
 * entry in place, so the next failure still doubles from the old count until the key is cleared or
 * evicted.
 */
#include "WnRetryWaits.h"

#include <algorithm>

void WnRetryWaits::NoteFailure(const std::string& key, Clock::time_point now) {
  if (keys_.size() >= kMaxKeys && !keys_.count(key)) {
    auto earliest = std::min_element(keys_.begin(), keys_.end(),
                                     [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    keys_.erase(earliest);
  }
  Failures& failures = keys_[key];
  ++failures.count;
  auto wait = first_;
  // Doubling stops once the wait reaches the most, so a high count cannot overflow it. With a
  // first wait of 1 s and a most of 5 s, the fourth failure goes 1, 2, 4, 8 and is cut to 5 s
  // below.
  for (std::uint32_t i = 1; i < failures.count && wait < most_; ++i) wait *= 2;
  failures.last = now;
  failures.until = now + std::min(wait, most_);
  failures.announced = false;
}

void WnRetryWaits::Clear(const std::string& key) { keys_.erase(key); }

std::chrono::milliseconds WnRetryWaits::Left(const std::string& key, Clock::time_point now, bool* announce) {
  auto found = keys_.find(key);
  if (found == keys_.end()) return std::chrono::milliseconds(0);
  const auto left = found->second.until - now;
  if (left.count() <= 0) return std::chrono::milliseconds(0);
  if (announce && !found->second.announced) {
    found->second.announced = true;
    *announce = true;
  }
  // Rounded up, so a remainder under a millisecond is not mistaken for no wait.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::size_t WnRetryWaits::FailedSince(Clock::time_point since) const {
  return static_cast<std::size_t>(
      std::count_if(keys_.begin(), keys_.end(), [since](const auto& key) { return key.second.last >= since; }));
}
