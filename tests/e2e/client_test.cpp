// cheby-client against the real server: CSV rows, velocities, coverage,
// time strings, batches, references given as URIs, and the exit status of
// each kind of failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cheby_version.h"
#include "polynomial/mt_cheby.h"
#include "tests/e2e/server_fixture.h"

using cheby_e2e::ProgramRun;
using cheby_e2e::ServerProcess;

namespace {

// Every test shares one server process. It is started, and the polynomial file and the stopped
// server's IOR file are made, once per suite. The static members live until TearDownTestSuite.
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
    // Only the order-2 term of z is set, so z = T2(s). At t = 25, s = -0.5 and z = 2(0.25) - 1 =
    // -0.5.
    node->coef[2][2] = 1.0;
    mt_cheby store;
    char target[] = "LINE";
    char text[] = "client test";
    int start = 0, end = 100;
    // path_ depends on server_->dir(), so the server has to be started first.
    path_ = server_->dir() + "/line.poly";
    // file() takes mutable char buffers and the address of the list head, which is why &path_[0]
    // and the char arrays are used. The node is released once it is written.
    ASSERT_EQ(store.file(CHEBY_WRITE, &path_[0], target, text, &start, &end, &node), CHEBY_OK);
    store.free(&node);

    // The IOR file of a server that has stopped.
    ServerProcess gone;
    ASSERT_TRUE(gone.start()) << gone.log();
    stopped_ior_ = gone.dir() + "/gone.ior";
    cheby_e2e::write_file(stopped_ior_, gone.ior() + "\n");
    ASSERT_EQ(gone.stop(), 0);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->stop(), 0) << server_->log();
    delete server_;
  }

  // Prepends the client binary as argv[0], so each test passes only the arguments.
  static ProgramRun client(std::vector<std::string> args) {
    args.insert(args.begin(), CHEBY_CLIENT_PATH);
    return cheby_e2e::run_program(args);
  }

  static ServerProcess* server_;
  static std::string path_;
  static std::string stopped_ior_;
};

ServerProcess* Client::server_ = nullptr;
std::string Client::path_;
std::string Client::stopped_ior_;

TEST_F(Client, PrintsOneCsvRowPerTime) {
  // Plain numbers are seconds and the last argument is a time string. It reads as 100 s: at t = 0,
  // s = -1, giving x = 0 and z = T2(-1) = 1.
  ProgramRun run = client({server_->ior_path(), "LINE", path_, "0", "50", "1980.001:00:01:40"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "time,x,y,z\n"
            "0.000,0,2,1\n"
            "50.000,1,2,-1\n"
            "100.000,2,2,1\n");
}

TEST_F(Client, SpanAndSteppedTimes) {
  // The span line reports the file's coverage, both as seconds and as time strings. It comes
  // before the header. The stepped range includes both ends, so 25 to 100 by 25 gives four rows.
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

TEST_F(Client, PartialTimeStringsAreTimeStringsAndSecondsMayBeMarked) {
  // 1980 and 1980.001 are the first instant of 1980, not 1980 seconds.
  ProgramRun run = client({server_->ior_path(), "LINE", path_, "1980", "1980.001:00:01", "s:50"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "time,x,y,z\n"
            "0.000,0,2,1\n"
            "60.000,1.2,2,-0.92\n"
            "50.000,1,2,-1\n");
}

TEST_F(Client, VelocityAddsColumnsPerSecond) {
  // dx/dt = 1/50; dz/dt = 4 s / 50 with s = (t - 50) / 50.
  ProgramRun run = client({server_->ior_path(), "LINE", path_, "--velocity", "25", "75"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "time,x,y,z,vx,vy,vz\n"
            "25.000,0.5,2,-0.5,0.02,0,-0.04\n"
            "75.000,1.5,2,-0.5,0.02,0,0.04\n");
}

TEST_F(Client, ReferenceMayBeGivenAsAUri) {
  // ior() is the reference string itself rather than the path of the file holding it.
  ProgramRun run = client({server_->ior(), "LINE", path_, "50"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "time,x,y,z\n50.000,1,2,-1\n");
}

TEST_F(Client, LongRangesGoInBatchesAndKeepEveryRow) {
  // 25,001 times: three requests of at most 10,000.
  ProgramRun run = client({server_->ior_path(), "LINE", path_, "--from", "0", "--to", "100",
                           "--step", "0.004"});
  EXPECT_EQ(run.status, 0) << run.err;
  size_t rows = 0;
  for (char c : run.out) rows += c == '\n';
  EXPECT_EQ(rows, 25002u);
  // At t = 40, s = -0.2, so x = 0.8 and z = -0.92. The last 15 characters are exactly the
  // newline-framed final row, which shows the end time is not lost to rounding.
  EXPECT_NE(run.out.find("\n40.000,0.8,2,-0.92\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n99.996,"), std::string::npos);
  EXPECT_EQ(run.out.substr(run.out.size() - 15), "\n100.000,2,2,1\n");
}

TEST_F(Client, HelpAndVersionGoToStandardOutput) {
  ProgramRun help = client({"--help"});
  EXPECT_EQ(help.status, 0);
  // Help must begin with "usage: " on standard output and leave standard error empty.
  EXPECT_EQ(help.out.compare(0, 7, "usage: "), 0) << help.out;
  EXPECT_EQ(help.err, "");
  ProgramRun version = client({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("cheby-client ") + CHEBY_VERSION + "\n");
}

// Argument and reference-file errors exit 1. A failed load exits 2, a time outside coverage exits
// 3, and an unreachable server exits 4. Each case also checks a fragment of standard error.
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
      {"file without a reference", {path_, "LINE", path_, "5"}, 1, path_ + " holds no object reference"},
      {"unknown option", {server_->ior_path(), "LINE", path_, "--fast", "5"}, 1,
       "unknown option '--fast'"},
      {"server gone", {stopped_ior_, "LINE", path_, "5"}, 4, "could not be reached"},
      {"missing polynomial file", {server_->ior_path(), "LINE", path_ + ".gone", "5"}, 2,
       "could not load target LINE"},
      {"time outside the coverage", {server_->ior_path(), "LINE", path_, "50", "101"}, 3,
       "no position of LINE at 101.000"},
  };
  for (const auto& c : cases) {
    // Names the failing case in gtest's output.
    SCOPED_TRACE(c.name);
    ProgramRun run = client(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
  }
}

}  // namespace
