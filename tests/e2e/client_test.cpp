// cheby-client against the real server: CSV rows, coverage, time strings,
// and the exit status of each kind of failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "polynomial/mt_cheby.h"
#include "tests/e2e/server_fixture.h"

using cheby_e2e::ProgramRun;
using cheby_e2e::ServerProcess;

namespace {

class Client : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    ASSERT_TRUE(server_->start()) << server_->log();
    // One node over [0, 100]: x = 1 + s, y = 2, z = T2(s) = 2 s^2 - 1, with
    // s = (t - 50) / 50.
    cheby_node* node = new cheby_node{};
    node->start_time = 0;
    node->end_time = 100;
    node->degree = 2;
    node->coef[0][0] = 2.0;
    node->coef[0][1] = 1.0;
    node->coef[1][0] = 4.0;
    node->coef[2][2] = 1.0;
    mt_cheby store;
    char target[] = "LINE";
    char text[] = "client test";
    int start = 0, end = 100;
    path_ = server_->dir() + "/line.poly";
    ASSERT_EQ(store.file(CHEBY_WRITE, &path_[0], target, text, &start, &end, &node), CHEBY_OK);
    store.free(&node);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->stop(), 0) << server_->log();
    delete server_;
  }

  static ProgramRun client(std::vector<std::string> args) {
    args.insert(args.begin(), CHEBY_CLIENT_PATH);
    return cheby_e2e::run_program(args);
  }

  static ServerProcess* server_;
  static std::string path_;
};

ServerProcess* Client::server_ = nullptr;
std::string Client::path_;

TEST_F(Client, PrintsOneCsvRowPerTime) {
  ProgramRun run = client({server_->ior_path(), "LINE", path_, "0", "50", "1980.001:00:01:40"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "time,x,y,z\n"
            "0.000,0,2,1\n"
            "50.000,1,2,-1\n"
            "100.000,2,2,1\n");
}

TEST_F(Client, SpanAndSteppedTimes) {
  ProgramRun run = client(
      {server_->ior_path(), "LINE", path_, "--span", "--from", "25", "--to", "100", "--step", "25"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "span,0,100,1980.001:00:00:00.000,1980.001:00:01:40.000\n"
            "time,x,y,z\n"
            "25.000,0.5,2,-0.5\n"
            "50.000,1,2,-1\n"
            "75.000,1.5,2,-0.5\n"
            "100.000,2,2,1\n");
}

TEST_F(Client, FailuresGiveTheirExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  const Case cases[] = {
      {"too few arguments", {server_->ior_path(), "LINE"}, 1, "usage:"},
      {"junk time", {server_->ior_path(), "LINE", path_, "12x"}, 1, "bad time '12x'"},
      {"bad time string", {server_->ior_path(), "LINE", path_, "1980.400:00"}, 1, "bad time"},
      {"step without range", {server_->ior_path(), "LINE", path_, "--step", "5"}, 1, "--from"},
      {"zero step", {server_->ior_path(), "LINE", path_, "--from", "0", "--to", "1", "--step", "0"},
       1, "bad step"},
      {"missing IOR file", {server_->dir() + "/none.ior", "LINE", path_, "5"}, 1, "cannot read"},
      {"missing polynomial file", {server_->ior_path(), "LINE", path_ + ".gone", "5"}, 2,
       "could not load target LINE"},
      {"time outside the coverage", {server_->ior_path(), "LINE", path_, "50", "101"}, 3,
       "no position of LINE at 101.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = client(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
  }
}

}  // namespace
