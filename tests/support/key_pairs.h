// A fixture for tests that sign packages: two key pairs, "a" and "b", made
// once for the whole suite by the openssl tool, which takes a while for each.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kpack/fixture.h"

namespace devtest {

class KeyPairTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new kpack::ScratchDir;
    for (const char* name : {"a", "b"}) ASSERT_TRUE(kpack::MakeKeyPair(*keys_ / name));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // The private and the public key file of pair `name`.
  static std::string key(const char* name) { return *keys_ / (std::string(name) + ".key"); }
  static std::string pub(const char* name) { return *keys_ / (std::string(name) + ".pub"); }

 private:
  static inline kpack::ScratchDir* keys_ = nullptr;
};

}  // namespace devtest
