// cheby-dump FILE [--json]: lists a polynomial file's header and nodes.
// Exit status 0; 1 when the file cannot be read; 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "cheby_version.h"
#include "polynomial/mt_cheby.h"

namespace {

// The version string shown in both output forms; it is not read from the file, and it matches the
// version named in reason's message for CHEBY_READ_ERROR.
const char kVersion[] = "MT_CHEBY_FILE_VER_01";

// Takes the stream so that --help prints to stdout with status 0, while usage errors print to
// stderr with status 2.
void usage(FILE* out) {
  std::fputs("usage: cheby-dump FILE [--json]\n"
             "       cheby-dump --help | --version\n"
             "  Lists a polynomial file's header and one start,end,degree line per node;\n"
             "  --json gives the same as one JSON document.\n",
             out);
}

// Writes s as a JSON string literal.
void json_string(const char* s) {
  std::putchar('"');
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    switch (*p) {
      case '"': std::fputs("\\\"", stdout); break;
      case '\\': std::fputs("\\\\", stdout); break;
      case '\n': std::fputs("\\n", stdout); break;
      case '\t': std::fputs("\\t", stdout); break;
      case '\r': std::fputs("\\r", stdout); break;
      default:
        if (*p < 0x20) {
          std::printf("\\u%04x", *p);
        } else {
          std::putchar(*p);
        }
    }
  }
  std::putchar('"');
}

// The text printed after the path for a failed read; main also prints the numeric code.
const char* reason(cheby_error code) {
  switch (code) {
    case CHEBY_OPEN_ERROR: return "cannot be opened";
    case CHEBY_READ_ERROR: return "not a polynomial file of version MT_CHEBY_FILE_VER_01, or damaged";
    default: return "cannot be read";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("cheby-dump %s\n", CHEBY_VERSION);
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "cheby-dump: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (path == nullptr) {
    usage(stderr);
    return 2;
  }

  mt_cheby store;
  std::string file_name = path;
  char target[CHEBY_TARGET_NAME_LEN + 1] = "";
  char text[CHEBY_TEXT_LEN + 1] = "";
  int start = 0, end = 0;
  cheby_node* list = nullptr;
  // store.file takes a non-const char*, so the path is copied into a std::string whose buffer is
  // passed; target and text receive header fields, start and end the span, and list the nodes,
  // freed at the end.
  cheby_error code = store.file(CHEBY_READ, &file_name[0], target, text, &start, &end, &list);
  if (code != CHEBY_OK) {
    std::fprintf(stderr, "cheby-dump: %s: %s (code %d)\n", path, reason(code), code);
    return 1;
  }

  if (json) {
    std::printf("{\"file\":");
    json_string(path);
    std::printf(",\"version\":");
    json_string(kVersion);
    std::printf(",\"text\":");
    json_string(text);
    std::printf(",\"target\":");
    json_string(target);
    std::printf(",\"start\":%d,\"end\":%d,\"nodes\":[", start, end);
    bool first = true;
    for (cheby_node* n = list; n != nullptr; n = n->next) {
      std::printf("%s{\"start\":%d,\"end\":%d,\"degree\":%d}", first ? "" : ",", n->start_time,
                  n->end_time, n->degree);
      first = false;
    }
    std::printf("]}\n");
  } else {
    int count = 0;
    // Nodes are counted first because the header line giving the count comes before the node
    // lines.
    for (cheby_node* n = list; n != nullptr; n = n->next) ++count;
    std::printf("version %s\ntext    %s\ntarget  %s\nstart   %d\nend     %d\nnodes   %d\n", kVersion,
                text, target, start, end, count);
    std::printf("start,end,degree\n");
    for (cheby_node* n = list; n != nullptr; n = n->next) {
      std::printf("%d,%d,%d\n", n->start_time, n->end_time, n->degree);
    }
  }
  store.free(&list);
  // A failed flush of buffered output, such as to a closed pipe, turns into status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
