// The fixture of the network tests: they go through kcom's outside names
// against a loopback server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kcom/kcom.h"
#include "tests/support/test_server.h"

namespace devtest {

// Shortens the limits on silent peers for one test, and gives it a loopback
// server and a folder of its own.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kcom::Limits();
    kcom::Limits().connect = std::chrono::milliseconds(2000);
    kcom::Limits().stall = std::chrono::milliseconds(500);
    kcom::Limits().retry_wait = std::chrono::milliseconds(1);
    kcom::Limits().retry_after_max = std::chrono::milliseconds(300);
    dir_ = std::filesystem::temp_directory_path() /
           ("kcom-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    kcom::Limits() = saved_;
    std::filesystem::remove_all(dir_);
  }
  static Reply Page(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
  }
  // A piece as a web server sends a file: with validators.
  static Reply File(std::string body, std::string etag = "\"v1\"") {
    Reply r;
    r.body = std::move(body);
    r.etag = std::move(etag);
    r.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
    r.content_type = "application/octet-stream";
    return r;
  }
  // Prints the lines that kcom hands up as the commands print them, for a
  // test that reads standard error.
  static void Say(const kcom::Notice& notice) { kio::Cause(notice.what, notice.cause); }
  // Requests (or their Range headers) received since `from` of them.
  static std::vector<std::string> Since(const std::vector<std::string>& all, std::size_t from) {
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  TestServer server_;
  std::filesystem::path dir_;
  kcom::Limit saved_;
};

}  // namespace devtest
