// The end-to-end tests run in a network namespace of their own when the system allows one, so
// that the program's fixed ports are free and nothing leaves loopback.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "E2eWorld.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  if (!e2e::EnterPrivateNetwork(&why)) std::fprintf(stderr, "e2e: %s; using the shared network\n", why.c_str());
  return RUN_ALL_TESTS();
}
