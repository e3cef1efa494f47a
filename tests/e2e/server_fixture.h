// Runs the real cheby-server as a child process on loopback for end-to-end
// tests, and gives tests a client ORB and the factory from its IOR file.
//
//   ServerProcess server;
//   ASSERT_TRUE(server.start({}, {})) << server.log();
//   Chebychev::TargetFactory_var factory = server.factory();
//   ...
//   EXPECT_EQ(server.stop(), 0);
//
// By default the server listens on 127.0.0.1 on an ephemeral port and its
// access tables (CHEBY_HOSTS_ALLOW / CHEBY_HOSTS_DENY) allow 127.0.0.1 and
// deny everything else. The path of the server binary comes from the
// compile definition CHEBY_SERVER_PATH.
#ifndef CHEBY_TESTS_E2E_SERVER_FIXTURE_H_
#define CHEBY_TESTS_E2E_SERVER_FIXTURE_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cheby.hh"
#include "tests/e2e/giop_wire.h"

namespace cheby_e2e {

// One client ORB for the whole test process; never destroyed, since
// objects of it may outlive any single test.
inline CORBA::ORB_ptr client_orb() {
  static CORBA::ORB_ptr orb = [] {
    int argc = 1;
    char name[] = "cheby-e2e";
    char* argv[] = {name, nullptr};
    return CORBA::ORB_init(argc, argv, "omniORB4");
  }();
  return orb;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory under TMPDIR (or /tmp), removed by nobody: test
// artefacts stay for inspection after a failure.
inline std::string make_temp_dir(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/" + tag + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return std::string();
  return std::string(buf.data());
}

// The text after "name:" on its line of /proc/PID/status, or "" when the
// process or the line does not exist.
inline std::string proc_status(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 1);
  }
  return std::string();
}

// Sanitizer builds keep freed memory in quarantine and add shadow memory:
// the server's resident size then says nothing about leaks, and the bounds
// on it are not checked (the figures are still printed).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// Resident memory of a process in KiB (VmRSS), or -1.
inline long rss_kib(pid_t pid) {
  std::string kib = proc_status(pid, "VmRSS");
  return kib.empty() ? -1 : std::stol(kib);
}

// Number of threads of a process, or -1.
inline int thread_count(pid_t pid) {
  std::string n = proc_status(pid, "Threads");
  return n.empty() ? -1 : std::stoi(n);
}

// Waits until the thread count of a process has stayed the same for a
// second (ORB threads of closed connections take a moment to exit), at most
// 60 s; returns the count then.
inline int settled_thread_count(pid_t pid) {
  int last = thread_count(pid);
  int steady = 0;
  for (int i = 0; i < 600 && steady < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int now = thread_count(pid);
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Runs a program to completion with stdout and stderr captured in files.
// Returns its exit status, or -1 when it did not exit normally.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::string& out_path, const std::string& err_path) {
  // Everything the child needs is built before fork: the test process has
  // ORB threads, so the child only calls async-signal-safe functions.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) env_text.push_back(entry);
  }
  for (const auto& kv : env) env_text.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> arg_copy = args;
  std::vector<char*> argv;
  for (auto& s : arg_copy) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

inline int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

inline ProgramRun run_program(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env = {}) {
  std::string dir = make_temp_dir("cheby-run");
  ProgramRun run;
  pid_t pid = spawn(args, env, dir + "/out", dir + "/err");
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) run.status = exit_status(status);
  run.out = read_file(dir + "/out");
  run.err = read_file(dir + "/err");
  return run;
}

class ServerProcess {
 public:
  ServerProcess() : dir_(make_temp_dir("cheby-server")) {}
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Directory of this server's IOR file, logs and access tables; tests may
  // put their own files there.
  const std::string& dir() const { return dir_; }
  // The IOR file given to the server: factory.ior in dir() unless a test
  // names another (a FIFO, a link) with use_ior_path before start.
  const std::string& ior_path() const { return ior_path_; }
  void use_ior_path(const std::string& path) { ior_path_ = path; }
  std::string out() const { return read_file(dir_ + "/stdout"); }
  std::string err() const { return read_file(dir_ + "/stderr"); }
  std::string log() const { return "stdout:\n" + out() + "stderr:\n" + err(); }

  // Starts cheby-server [orb_args] FACTORY IORFILE with the extra
  // environment env (which may replace the default access tables) and
  // waits until the IOR file exists. orb_args defaults to an ephemeral
  // endpoint on 127.0.0.1 (the server binds port 0; port() reads the port
  // it got from the IOR). Returns false when the server exits or the file
  // does not appear within 30 s.
  bool start(std::vector<std::string> orb_args = {},
             std::map<std::string, std::string> env = {}, const std::string& factory = "Factory") {
    if (!launch(orb_args, env, factory)) return false;
    for (int i = 0; i < 3000; ++i) {
      if (access(ior_path().c_str(), F_OK) == 0) return true;
      if (!alive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts the server as start does without waiting for its IOR file.
  bool launch(std::vector<std::string> orb_args = {},
              std::map<std::string, std::string> env = {}, const std::string& factory = "Factory") {
    if (orb_args.empty()) orb_args = {"-ORBendPoint", "giop:tcp:127.0.0.1:"};
    if (env.count("CHEBY_HOSTS_ALLOW") == 0) {
      write_file(dir_ + "/hosts.allow", "cheby-server: 127.0.0.1\n");
      env["CHEBY_HOSTS_ALLOW"] = dir_ + "/hosts.allow";
    }
    if (env.count("CHEBY_HOSTS_DENY") == 0) {
      write_file(dir_ + "/hosts.deny", "ALL: ALL\n");
      env["CHEBY_HOSTS_DENY"] = dir_ + "/hosts.deny";
    }
    if (ior_path_ == default_ior_path()) unlink(ior_path_.c_str());
    std::vector<std::string> args = {CHEBY_SERVER_PATH};
    args.insert(args.end(), orb_args.begin(), orb_args.end());
    args.push_back(factory);
    args.push_back(ior_path());
    pid_ = spawn(args, env, dir_ + "/stdout", dir_ + "/stderr");
    return pid_ > 0;
  }

  bool running() const { return pid_ > 0; }
  // Process id of the running server (-1 when not running).
  pid_t pid() const { return pid_; }
  // True while the server process exists and has not exited; reaps it
  // when it has.
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  std::string ior() const {
    std::string text = read_file(ior_path());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The TCP port in the IOR, or -1.
  int port() const {
    int port = -1;
    Bytes key;
    return parse_ior(ior(), &port, &key) ? port : -1;
  }

  Chebychev::TargetFactory_ptr factory() const {
    CORBA::Object_var obj = client_orb()->string_to_object(ior().c_str());
    return Chebychev::TargetFactory::_narrow(obj.in());
  }

  // Sends sig (SIGTERM by default) and waits; returns the exit status (-1
  // when killed by a signal or not running). After 30 s the server is
  // killed.
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return exit_status(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

 private:
  std::string default_ior_path() const { return dir_ + "/factory.ior"; }

  std::string dir_;
  std::string ior_path_ = default_ior_path();
  pid_t pid_ = -1;
};

}  // namespace cheby_e2e

#endif  // CHEBY_TESTS_E2E_SERVER_FIXTURE_H_
