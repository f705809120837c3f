#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

// Waits that follow failures, one per key (an address, a console id, or one key shared by all): each
// failure of a key starts its wait anew, twice as long as the one before, up to the most; clearing
// the key forgets its failures. Not locked: the owner holds its own lock around every call.
class WnRetryWaits {
 public:
  using Clock = std::chrono::steady_clock;
  // Keys remembered at most; past that the one whose wait ends first is forgotten, so that peers
  // from ever new addresses hold a bounded table.
  static constexpr std::size_t kMaxKeys = 256;

  WnRetryWaits(std::chrono::milliseconds first, std::chrono::milliseconds most) : first_(first), most_(most) {}

  void NoteFailure(const std::string& key, Clock::time_point now);
  void Clear(const std::string& key);
  // What is left of the key's wait at `now` (zero when none). `announce`, when given, is set true
  // the first time a caller meets this wait.
  std::chrono::milliseconds Left(const std::string& key, Clock::time_point now, bool* announce = nullptr);
  // Keys whose last failure came at or after `since`.
  std::size_t FailedSince(Clock::time_point since) const;

 private:
  struct Failures {
    std::uint32_t count = 0;
    Clock::time_point last;
    Clock::time_point until;
    bool announced = false;
  };
  std::chrono::milliseconds first_;
  std::chrono::milliseconds most_;
  std::map<std::string, Failures> keys_;
};
