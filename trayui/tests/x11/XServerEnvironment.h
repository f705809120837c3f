#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>

#include "FakeNotificationServer.h"
#include "PrivateDisplay.h"

// The program's one QApplication, on an Xvfb of its own that picks its display itself, with a
// session bus of its own on which nobody serves until a test starts a service there.
class XServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static bool Ready() { return QApplication::instance() != nullptr; }
  // The private session bus's address; empty when it did not start.
  static const std::string& BusAddress();

 private:
  std::unique_ptr<PrivateDisplay> display_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<QApplication> application_;
};
