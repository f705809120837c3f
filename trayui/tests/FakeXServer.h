#pragma once

#include <atomic>
#include <string>
#include <thread>

// An X display that a first client reaches (the connection setup succeeds) and every later client
// is refused: a display that goes away, or turns us down, between a program's probe and its
// toolkit. Served on the abstract socket of a display number free in this network namespace.
class FakeXServer {
 public:
  FakeXServer();
  ~FakeXServer();
  FakeXServer(const FakeXServer&) = delete;
  FakeXServer& operator=(const FakeXServer&) = delete;
  bool running() const { return listen_ >= 0; }
  // ":N"
  const std::string& display() const { return display_; }
  int connections() const { return connections_; }

 private:
  void Serve();

  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::string display_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};
