#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "PrivateDisplay.h"

// The program's one QApplication, on an Xvfb of its own that picks its display itself.
class XServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static bool Ready() { return QApplication::instance() != nullptr; }

 private:
  std::unique_ptr<PrivateDisplay> display_;
  std::unique_ptr<QApplication> application_;
};
