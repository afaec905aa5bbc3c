#pragma once
// A test suite that shares one loopback test server between its tests, with the server's
// CA trusted through SSL_CERT_FILE for as long as the suite runs.

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_server.hpp"

namespace quorvel::testing {

class SharedServerSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new TestServer();
        setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static TestServer& server() { return *server_; }

  private:
    static inline TestServer* server_ = nullptr;
};

}  // namespace quorvel::testing
