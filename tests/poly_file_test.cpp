// The polynomial file: exact bytes, round trips, registration and every
// way a file can be malformed or a write can fail.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "polynomial/mt_cheby.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The exact bytes that writing worked_node under target "X", text "T", start 0 and end 60 must
// produce, and the file that the read tests start from. The malformed cases patch it at fixed
// offsets, so changing its length or layout moves every offset they use.
const Bytes kWorkedExample = {
    0x70, 0x69, 0x6F, 0x01, 0x15, 0x4D, 0x54, 0x5F, 0x43, 0x48, 0x45, 0x42, 0x59, 0x5F, 0x46,
    0x49, 0x4C, 0x45, 0x5F, 0x56, 0x45, 0x52, 0x5F, 0x30, 0x31, 0x00, 0x01, 0x02, 0x54, 0x00,
    0x01, 0x02, 0x58, 0x00, 0x00, 0x01, 0x3C, 0x01, 0x01, 0x00, 0x01, 0x3C, 0x01, 0x02, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x81, 0x80, 0x00, 0x01, 0x40, 0x00, 0x00};

// Builds one degree-1 node over [0, 60] with nonzero coefficients in rows 0 and 2 only. The caller
// owns the node and releases it with store.free.
cheby_node* worked_node() {
  cheby_node* n = new cheby_node();
  n->start_time = 0;
  n->end_time = 60;
  n->degree = 1;
  n->coef[0][0] = 2.0;
  n->coef[0][1] = 1.0;
  n->coef[2][0] = -0.5;
  n->coef[2][1] = 0.25;
  return n;
}

// An encoded double: one mantissa byte 0x80 (0.5) and the exponent 150, so
// 0.5 * 256^150, beyond the double range: it decodes to an infinity.
const Bytes kHalfTimes256To150 = {0x01, 0x80, 0x01, 0x96};

// Takes the encoding by value and sets the top bit of its first byte, so kHalfTimes256To150 stays
// unchanged. The malformed-content cases use the result as the negative counterpart.
Bytes negated(Bytes encoded) {
  encoded[0] |= 0x80;
  return encoded;
}

// Walks the whole static cheby_head chain and counts entries of every target. The failure tests
// compare the count before and after a call to show that nothing was registered.
size_t registry_size() {
  size_t n = 0;
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) ++n;
  return n;
}

// The fixture's output buffers are one longer than the length constants, leaving room for a
// terminating NUL. read fills target, text, start and end in place.
class PolyFile : public ::testing::Test {
 protected:
  // Reads path with the list-returning form.
  cheby_error read(const std::string& path, cheby_node** list) {
    // file takes a writable char*, so the path is copied and &p[0] is passed. Handing list over
    // selects the form that returns the nodes read.
    std::string p = path;
    return store.file(CHEBY_READ, &p[0], target, text, &start, &end, list);
  }
  cheby_error write(const std::string& path, const char* tgt, const char* txt, int s, int e,
                    cheby_node* list) {
    // Each string is copied so that a writable pointer can be passed. list is passed by address,
    // so file can only change this local copy of the pointer.
    std::string p = path, t = tgt, x = txt;
    return store.file(CHEBY_WRITE, &p[0], &t[0], &x[0], &s, &e, &list);
  }

  mt_cheby store;
  TempDir dir;
  char target[CHEBY_TARGET_NAME_LEN + 1] = "";
  char text[CHEBY_TEXT_LEN + 1] = "";
  int start = -1, end = -1;
};

TEST_F(PolyFile, WorkedExampleIsFiftyNineBytes) {
  cheby_node* node = worked_node();
  std::string path = dir.path("worked.poly");
  ASSERT_EQ(write(path, "X", "T", 0, 60, node), CHEBY_OK);
  EXPECT_EQ(read_bytes(path), kWorkedExample);
  // Checking the constant's own size guards the table against an edit that changes its length.
  EXPECT_EQ(kWorkedExample.size(), 59u);
  store.free(&node);
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.root()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(PolyFile, WorkedExampleReadsBack) {
  std::string path = dir.path("worked.poly");
  write_bytes(path, kWorkedExample);
  cheby_node* list = nullptr;
  ASSERT_EQ(read(path, &list), CHEBY_OK);
  EXPECT_STREQ(target, "X");
  EXPECT_STREQ(text, "T");
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 60);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->degree, 1);
  EXPECT_EQ(list->start_time, 0);
  EXPECT_EQ(list->end_time, 60);
  EXPECT_EQ(list->create_date, 0);
  EXPECT_EQ(list->coef[0][0], 2.0);
  EXPECT_EQ(list->coef[0][1], 1.0);
  EXPECT_EQ(list->coef[1][0], 0.0);
  EXPECT_EQ(list->coef[2][0], -0.5);
  EXPECT_EQ(list->coef[2][1], 0.25);
  // Every column above degree 1, on all three axes, must read back as exactly zero.
  for (int a = 0; a < 3; ++a) {
    for (int k = 2; k <= CHEBY_MAX_DEG; ++k) EXPECT_EQ(list->coef[a][k], 0.0);
  }
  store.free(&list);
}

// Forty nodes, a day long each, starting near the lowest int. The degree cycles through 1 + i %
// CHEBY_MAX_DEG, so i = 0 gives 1 and i = CHEBY_MAX_DEG - 1 gives CHEBY_MAX_DEG. Coefficient k is
// scaled by 2^(-7k), and the text is exactly CHEBY_TEXT_LEN long.
TEST_F(PolyFile, ManyNodesRoundTripExactlyInOrder) {
  cheby_node* head = nullptr;
  // tail always points at the link to fill next, so appending keeps the build order without
  // walking the list.
  cheby_node** tail = &head;
  for (int i = 0; i < 40; ++i) {
    cheby_node* n = new cheby_node();
    n->start_time = -2000000000 + i * 86400;
    n->end_time = n->start_time + 86400;
    n->degree = 1 + i % CHEBY_MAX_DEG;
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= n->degree; ++k) n->coef[a][k] = std::ldexp(std::sin(i + a + k), -k * 7);
    }
    *tail = n;
    tail = &n->next;
  }
  std::string path = dir.path("many.poly");
  ASSERT_EQ(write(path, "MANY-NODES-1234", std::string(CHEBY_TEXT_LEN, 't').c_str(), -5, 7, head),
            CHEBY_OK);
  cheby_node* back = nullptr;
  ASSERT_EQ(read(path, &back), CHEBY_OK);
  EXPECT_STREQ(target, "MANY-NODES-1234");
  EXPECT_EQ(std::string(text), std::string(CHEBY_TEXT_LEN, 't'));
  cheby_node* a = head;
  cheby_node* b = back;
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    ASSERT_EQ(a->start_time, b->start_time);
    ASSERT_EQ(a->end_time, b->end_time);
    ASSERT_EQ(a->degree, b->degree);
    // memcmp compares the whole coefficient array bit for bit, unused columns included, so any
    // rounding in the round trip fails the test.
    ASSERT_EQ(std::memcmp(a->coef, b->coef, sizeof a->coef), 0);
  }
  // Both pointers reaching null together shows that the two lists have the same length.
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  store.free(&head);
  store.free(&back);
}

// The six-argument read registers what it reads. target works as an output here: the caller's
// "caller-name" is replaced by the stored name. The new entry, with an empty node list, is at the
// front of the registry.
TEST_F(PolyFile, HeaderOnlyFileRegistersEmptyListUnderStoredName) {
  std::string path = dir.path("empty.poly");
  ASSERT_EQ(write(path, "EMPTYTARGET", "nothing", 5, 6, nullptr), CHEBY_OK);
  std::strcpy(target, "caller-name");
  std::string p = path;
  ASSERT_EQ(store.file(CHEBY_READ, &p[0], target, text, &start, &end), CHEBY_OK);
  EXPECT_STREQ(target, "EMPTYTARGET");
  ASSERT_NE(mt_cheby::cheby_head, nullptr);
  EXPECT_STREQ(mt_cheby::cheby_head->target, "EMPTYTARGET");
  EXPECT_EQ(mt_cheby::cheby_head->head, nullptr);
}

// Two files for one target that differ only in coef[0][0], 2 and then 10. At 30, the middle of [0,
// 60], the evaluated x comes out as 1.0 and then 5.0. Both entries stay registered, and after the
// second load the evaluation must see the newer one, not a cached result from the first.
TEST_F(PolyFile, LoadingTwiceShadowsAndLatestIsEvaluated) {
  std::string p1 = dir.path("one.poly"), p2 = dir.path("two.poly");
  cheby_node* n = worked_node();
  ASSERT_EQ(write(p1, "TWICE", "", 0, 60, n), CHEBY_OK);
  n->coef[0][0] = 10.0;
  ASSERT_EQ(write(p2, "TWICE", "", 0, 60, n), CHEBY_OK);
  store.free(&n);

  ASSERT_EQ(store.file(CHEBY_READ, &p1[0], target, text, &start, &end), CHEBY_OK);
  double s[6];
  char name[] = "TWICE";
  ASSERT_EQ(store.eval(name, CHEBY_POS, 30.0, s), CHEBY_OK);
  EXPECT_EQ(s[0], 1.0);
  ASSERT_EQ(store.file(CHEBY_READ, &p2[0], target, text, &start, &end), CHEBY_OK);
  ASSERT_EQ(store.eval(name, CHEBY_POS, 30.0, s), CHEBY_OK) << "cache must not serve the old list";
  EXPECT_EQ(s[0], 5.0);
  int count = 0;
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) count += !std::strcmp(e->target, "TWICE");
  EXPECT_EQ(count, 2);
}

// The six-argument write with no list writes a header only and registers an empty list under the
// name. Reading the file back returns a null list and the stored start and end.
TEST_F(PolyFile, RegisteringWriteWritesHeaderAndRegistersEmptyList) {
  std::string p = dir.path("reg.poly");
  char name[] = "REGWRITE";
  char txt[] = "hdr";
  int s = 1, e = 2;
  ASSERT_EQ(store.file(CHEBY_WRITE, &p[0], name, txt, &s, &e), CHEBY_OK);
  EXPECT_STREQ(mt_cheby::cheby_head->target, "REGWRITE");
  EXPECT_EQ(mt_cheby::cheby_head->head, nullptr);
  cheby_node* list = nullptr;
  ASSERT_EQ(read(p, &list), CHEBY_OK);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(end, 2);
}

// The version case differs from the worked example in a single byte. A directory passed as the
// path must fail at read, not at open.
TEST_F(PolyFile, OpenAndFormatErrors) {
  std::string missing = dir.path("missing.poly");
  std::string tiny = dir.path("tiny.poly");
  std::string version = dir.path("version.poly");
  write_bytes(tiny, {'p', 'i'});
  Bytes other = kWorkedExample;
  other[24] = '2';  // MT_CHEBY_FILE_VER_02
  write_bytes(version, other);
  struct Case {
    const char* name;
    std::string path;
    cheby_error code;
  } cases[] = {
      {"missing file", missing, CHEBY_OPEN_ERROR},
      {"fewer than 3 bytes", tiny, CHEBY_READ_ERROR},
      {"other version", version, CHEBY_READ_ERROR},
      {"a directory", dir.root(), CHEBY_READ_ERROR},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Failing loads must leave the registry exactly as long as before.
    size_t before = registry_size();
    EXPECT_EQ(store.file(CHEBY_READ, &c.path[0], target, text, &start, &end), c.code);
    EXPECT_EQ(registry_size(), before) << "a failed load registered something";
  }
}

TEST_F(PolyFile, EveryTruncationIsReadError) {
  std::string path = dir.path("cut.poly");
  // Every proper prefix is tried, lengths 0 through 58. The condition len + 1 < size leaves out
  // the complete 59-byte file.
  for (size_t len = 0; len + 1 < kWorkedExample.size(); ++len) {
    SCOPED_TRACE(len);
    write_bytes(path, Bytes(kWorkedExample.begin(), kWorkedExample.begin() + len));
    cheby_node* list = nullptr;
    EXPECT_EQ(read(path, &list), CHEBY_READ_ERROR);
    EXPECT_EQ(list, nullptr);
  }
}

TEST_F(PolyFile, MalformedContentIsReadError) {
  // with copies the example, erases erase bytes at offset at, then inserts replacement there. For
  // example, with(37, {0x01, 0x1A}, 2) swaps two bytes at offset 37 for two others.
  auto with = [](size_t at, Bytes replacement, size_t erase = 0) {
    Bytes b = kWorkedExample;
    b.erase(b.begin() + at, b.begin() + at + erase);
    b.insert(b.begin() + at, replacement.begin(), replacement.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"degree 26", with(37, {0x01, 0x1A}, 2)},
      {"negative degree", with(37, {0x81, 0x01}, 2)},
      {"version length 200", with(3, {0x01, 0xC8}, 2)},
      {"version length 0", with(3, {0x00}, 2)},
      {"target length 17", with(30, {0x01, 0x11}, 2)},
      {"text without NUL", with(29, {'x'}, 1)},
      {"oversized integer head", with(37, {0x7F}, 2)},
      // y0 (the byte 00 of 0.0) becomes 0.5 * 256^150, z0 -0.5 * 256^150.
      {"infinite coefficient", with(50, kHalfTimes256To150, 1)},
      {"negative infinite coefficient", with(52, negated(kHalfTimes256To150), 3)},
  };
  std::string path = dir.path("bad.poly");
  // Each malformed file is refused through both forms: the list form must leave list null, and the
  // registering form must leave the registry size unchanged.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    cheby_node* list = nullptr;
    EXPECT_EQ(read(path, &list), CHEBY_READ_ERROR);
    EXPECT_EQ(list, nullptr);
    size_t before = registry_size();
    EXPECT_EQ(store.file(CHEBY_READ, &path[0], target, text, &start, &end), CHEBY_READ_ERROR);
    EXPECT_EQ(registry_size(), before) << "a refused file registered something";
  }
}

TEST_F(PolyFile, LargestFiniteCoefficientReads) {
  // The same encoding as the infinite rows above with the exponent 128:
  // 0.5 * 256^128 = 2^1023, so those rows are refused for the infinity alone.
  Bytes b = kWorkedExample;
  // Removing one byte and inserting four grows the file to 62 bytes. coef[1][0] then reads as
  // 2^1023, and the next coefficient must be unaffected.
  b.erase(b.begin() + 50);
  b.insert(b.begin() + 50, {0x01, 0x80, 0x01, 0x80});
  std::string path = dir.path("huge.poly");
  write_bytes(path, b);
  cheby_node* list = nullptr;
  ASSERT_EQ(read(path, &list), CHEBY_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->coef[1][0], std::ldexp(1.0, 1023));
  EXPECT_EQ(list->coef[2][0], -0.5);
  store.free(&list);
}

TEST_F(PolyFile, StoredStringsLongerThanBuffersAreRefused) {
  std::string path = dir.path("long.poly");
  // Write a valid file with maximal strings, then grow each by one byte.
  std::string long_text(CHEBY_TEXT_LEN + 1, 'a');
  // Built by hand because a write refuses text longer than CHEBY_TEXT_LEN. The length byte pushed
  // before the text counts the text plus its NUL.
  Bytes b = {'p', 'i', 'o', 0x01, 0x15};
  for (char ch : std::string("MT_CHEBY_FILE_VER_01")) b.push_back(ch);
  b.push_back(0);
  b.push_back(0x01);
  b.push_back(static_cast<uint8_t>(long_text.size() + 1));
  for (char ch : long_text) b.push_back(ch);
  b.push_back(0);
  for (uint8_t x : Bytes{0x01, 0x02, 'X', 0x00, 0x00, 0x00, 0x00}) b.push_back(x);
  write_bytes(path, b);
  cheby_node* list = nullptr;
  EXPECT_EQ(read(path, &list), CHEBY_READ_ERROR);
}

// What a directory holds: each entry's name, inode and bytes.
struct dir_entry {
  // Comparing the inode as well as the bytes means a destination replaced by a new file with
  // identical contents still counts as changed.
  ino_t inode;
  Bytes bytes;
  bool operator==(const dir_entry& o) const { return inode == o.inode && bytes == o.bytes; }
};
using dir_listing = std::map<std::string, dir_entry>;

// Keying by file name lets map equality also catch files that were added or removed. A failed stat
// records inode 0 instead of aborting the listing.
dir_listing listing(const std::string& dir) {
  dir_listing out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    if (stat(e.path().c_str(), &st) != 0) st.st_ino = 0;
    out[e.path().filename().string()] = {st.st_ino, read_bytes(e.path().string())};
  }
  return out;
}

// Lists names in map order for failure messages, or "(nothing)" for an empty directory.
std::string names(const dir_listing& l) {
  std::string out;
  for (const auto& e : l) out += " " + e.first;
  return out.empty() ? " (nothing)" : out;
}

// Three worked-example nodes; the middle one is the one a case damages.
cheby_node* three_nodes() {
  // Because the damage goes on the middle node, a refused write has already met one valid node.
  // The directory check then shows that nothing written for it survives.
  cheby_node* head = worked_node();
  head->next = worked_node();
  head->next->next = worked_node();
  return head;
}

// Every way a write is refused, each tried with no file at the destination
// and over an older file: the code, and afterwards the directory exactly as
// before: no file where there was none, the older file byte for byte on
// its own inode (not replaced), and no partial file beside it.
TEST_F(PolyFile, RefusedWriteLeavesTheDirectoryAsItWas) {
  // Declared before cases because the table keeps long_text.c_str(), which must stay valid through
  // the loop.
  const std::string long_text(CHEBY_TEXT_LEN + 1, 't');
  struct Case {
    const char* name;
    const char* target;  // may be null
    const char* text;    // may be null
    // Null for the argument cases, which leave the nodes intact.
    void (*damage)(cheby_node*);
    cheby_error code;
  } cases[] = {
      {"target of 16 characters", "SIXTEEN-CHARS-XX", "T", nullptr, CHEBY_ARG_ERROR},
      {"null target", nullptr, "T", nullptr, CHEBY_ARG_ERROR},
      {"text of 181 characters", "X", long_text.c_str(), nullptr, CHEBY_ARG_ERROR},
      {"null text", "X", nullptr, nullptr, CHEBY_ARG_ERROR},
      {"degree 0 node", "X", "T", [](cheby_node* n) { n->degree = 0; }, CHEBY_WRITE_ERROR},
      {"degree 26 node", "X", "T", [](cheby_node* n) { n->degree = 26; }, CHEBY_WRITE_ERROR},
      {"negative degree", "X", "T", [](cheby_node* n) { n->degree = -1; }, CHEBY_WRITE_ERROR},
      {"NaN coefficient", "X", "T", [](cheby_node* n) { n->coef[1][1] = std::nan(""); },
       CHEBY_WRITE_ERROR},
      {"infinite coefficient", "X", "T", [](cheby_node* n) { n->coef[0][0] = HUGE_VAL; },
       CHEBY_WRITE_ERROR},
      {"negative infinite last coefficient", "X", "T",
       [](cheby_node* n) { n->coef[2][1] = -HUGE_VAL; }, CHEBY_WRITE_ERROR},
  };
  const std::string path = dir.path("out.poly");
  for (const Case& c : cases) {
    for (bool older : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (older ? ", over an older file" : ", no file before"));
      // The destination is reset on every pass: removed, then, for the older-file variant,
      // rewritten with the worked example. This way, before describes a known state.
      std::filesystem::remove(path);
      if (older) write_bytes(path, kWorkedExample);
      const dir_listing before = listing(dir.root());
      cheby_node* list = three_nodes();
      if (c.damage != nullptr) c.damage(list->next);
      // The strings are copied only when present. The null cases still pass nullptr to file.
      std::string p = path, t = c.target ? c.target : "", x = c.text ? c.text : "";
      int s = 0, e = 60;
      EXPECT_EQ(store.file(CHEBY_WRITE, &p[0], c.target ? &t[0] : nullptr,
                           c.text ? &x[0] : nullptr, &s, &e, &list),
                c.code);
      const dir_listing after = listing(dir.root());
      EXPECT_TRUE(after == before) << "before:" << names(before) << "; after:" << names(after);
      // Each pass builds and frees its own three nodes.
      store.free(&list);
    }
  }
}

TEST_F(PolyFile, WriteIntoMissingDirectoryIsOpenError) {
  // Nested directories that do not exist make this fail at open, not at write.
  EXPECT_EQ(write(dir.path("no/such/dir.poly"), "X", "T", 0, 60, nullptr), CHEBY_OPEN_ERROR);
}

TEST_F(PolyFile, FileSizeLimitIsWriteErrorNeverSuccess) {
  // A child process with a 4 KB file size limit writes 200 nodes, with no
  // file at the destination and over an older file.
  const std::string path = dir.path("limited.poly");
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older file" : "no file before");
    std::filesystem::remove(path);
    if (older) write_bytes(path, kWorkedExample);
    const dir_listing before = listing(dir.root());
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // With SIGXFSZ ignored, writing past the size limit fails with an error instead of killing
      // the child, so the exit status carries the store's result.
      signal(SIGXFSZ, SIG_IGN);
      // The soft and hard limits are both 4096 bytes, and they bind only this child process.
      struct rlimit lim = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &lim);
      cheby_node* head = nullptr;
      for (int i = 0; i < 200; ++i) {
        cheby_node* n = new cheby_node();
        n->start_time = i * 100;
        n->end_time = i * 100 + 100;
        n->degree = 15;
        for (int a = 0; a < 3; ++a) {
          for (int k = 0; k <= 15; ++k) n->coef[a][k] = 1.0 / (3 + i + k + a);
        }
        // Prepending reverses the build order, which does not matter to this test.
        n->next = head;
        head = n;
      }
      mt_cheby m;
      char t[] = "LIMITED", x[] = "";
      int s = 0, e = 1;
      // _exit skips the child's test framework teardown and reports the cheby_error as the exit
      // status. The parent expects CHEBY_WRITE_ERROR.
      _exit(m.file(CHEBY_WRITE, const_cast<char*>(path.c_str()), t, x, &s, &e, &head));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CHEBY_WRITE_ERROR);
    // Whether the write started fresh or over an older file, the directory must end up as before.
    const dir_listing after = listing(dir.root());
    EXPECT_TRUE(after == before) << "a partial file was left behind or the older one touched; before:"
                                 << names(before) << "; after:" << names(after);
  }
}

TEST_F(PolyFile, CloseReturnsOk) {
  // The close form accepts every pointer argument as null.
  EXPECT_EQ(store.file(CHEBY_CLOSE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), CHEBY_OK);
}

}  // namespace
