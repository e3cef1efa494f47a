// Small helpers shared by the unit tests: a temporary directory removed at
// the end of the test, and whole-file byte access.
#ifndef CHEBY_TESTS_TEST_UTIL_H_
#define CHEBY_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Makes a uniquely named directory under the system temporary directory and removes it, with all
// its contents, when destroyed; copying is deleted so that only one object ever removes the tree.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cheby-test-XXXXXX").string();
    char* made = mkdtemp(&tmpl[0]);
    // If mkdtemp fails, root_ stays empty, and path() then gives "/" followed by the name.
    root_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads up to the end of the stream; a file that cannot be opened gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // trunc drops whatever the file held before, so the file ends up as exactly these bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

#endif  // CHEBY_TESTS_TEST_UTIL_H_
