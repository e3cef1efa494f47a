// Hand-made GIOP for tests that talk to the server below the ORB: a CDR
// writer and reader, GIOP 1.0 requests and replies in little-endian order,
// the IIOP profile of a stringified reference, and a raw TCP connection to
// loopback. Everything here is plain system calls, so it may also run in a
// child forked from the multi-threaded test process.
#ifndef CHEBY_TESTS_E2E_GIOP_WIRE_H_
#define CHEBY_TESTS_E2E_GIOP_WIRE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace cheby_e2e {

using Bytes = std::vector<uint8_t>;

// GIOP message types and reply states used here.
enum : uint8_t { GIOP_REQUEST = 0, GIOP_REPLY = 1, GIOP_CLOSE_CONNECTION = 5, GIOP_MESSAGE_ERROR = 6 };
enum : uint32_t { REPLY_NO_EXCEPTION = 0, REPLY_SYSTEM_EXCEPTION = 2 };

// Little-endian CDR into a buffer that starts with the 12-byte GIOP header:
// alignment counts from the start of the message, as GIOP requires.
class CdrWriter {
 public:
  explicit CdrWriter(uint8_t message_type) {
    buf_ = {'G', 'I', 'O', 'P', 1, 0, 1, message_type, 0, 0, 0, 0};
  }
  void align(size_t n) {
    while (buf_.size() % n != 0) buf_.push_back(0);
  }
  void octet(uint8_t v) { buf_.push_back(v); }
  void ulong(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void float64(double d) {
    align(8);
    uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void string(const std::string& s) {
    ulong(static_cast<uint32_t>(s.size() + 1));
    buf_.insert(buf_.end(), s.begin(), s.end());
    buf_.push_back(0);
  }
  void octets(const Bytes& b) {
    ulong(static_cast<uint32_t>(b.size()));
    buf_.insert(buf_.end(), b.begin(), b.end());
  }
  // The finished message, its size field filled in.
  Bytes message() {
    uint32_t size = static_cast<uint32_t>(buf_.size() - 12);
    for (int i = 0; i < 4; ++i) buf_[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    return buf_;
  }

 private:
  Bytes buf_;
};

// A GIOP 1.0 request header for operation on the object of object_key;
// arguments follow through the returned writer.
inline CdrWriter giop_request(uint32_t request_id, const Bytes& object_key,
                              const std::string& operation) {
  CdrWriter w(GIOP_REQUEST);
  w.ulong(0);  // no service contexts
  w.ulong(request_id);
  w.octet(1);  // response expected
  w.octets(object_key);
  w.string(operation);
  w.octets({});  // requesting principal
  return w;
}

// CDR reader over an encapsulation or a message; base is the offset from
// which alignment counts. ok() turns false on any read past the end.
class CdrReader {
 public:
  CdrReader(const Bytes& b, size_t start, size_t base, bool little)
      : b_(b), pos_(start), base_(base), little_(little) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  void align(size_t n) {
    while ((pos_ - base_) % n != 0) ++pos_;
  }
  uint8_t octet() { return need(1) ? b_[pos_++] : 0; }
  uint16_t ushort() {
    align(2);
    return static_cast<uint16_t>(number(2));
  }
  uint32_t ulong() {
    align(4);
    return static_cast<uint32_t>(number(4));
  }
  std::string string() {
    uint32_t n = ulong();
    if (n == 0 || !need(n)) return std::string();
    std::string s(b_.begin() + pos_, b_.begin() + pos_ + n - 1);
    pos_ += n;
    return s;
  }
  Bytes octets() {
    uint32_t n = ulong();
    if (!need(n)) return Bytes();
    Bytes v(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return v;
  }

 private:
  bool need(size_t n) {
    if (ok_ && n <= b_.size() && pos_ <= b_.size() - n) return true;
    ok_ = false;
    return false;
  }
  uint64_t number(int n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t byte = b_[pos_ + (little_ ? i : n - 1 - i)];
      v |= byte << (8 * i);
    }
    pos_ += n;
    return v;
  }

  const Bytes& b_;
  size_t pos_;
  size_t base_;
  bool little_;
  bool ok_ = true;
};

// Port and object key of the IIOP profile of a stringified reference.
inline bool parse_ior(const std::string& ior, int* port, Bytes* object_key) {
  if (ior.compare(0, 4, "IOR:") != 0 || ior.size() % 2 != 0) return false;
  Bytes b;
  for (size_t i = 4; i + 1 < ior.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(ior.substr(i, 2), nullptr, 16)));
  }
  if (b.empty()) return false;
  CdrReader r(b, 1, 0, b[0] == 1);
  r.string();  // repository id
  uint32_t profiles = r.ulong();
  for (uint32_t p = 0; p < profiles && r.ok(); ++p) {
    uint32_t tag = r.ulong();
    Bytes data = r.octets();
    if (tag != 0 || data.empty()) continue;
    CdrReader q(data, 1, 0, data[0] == 1);
    q.octet();  // version
    q.octet();
    q.string();  // host
    *port = q.ushort();
    *object_key = q.octets();
    return q.ok();
  }
  return false;
}

// Message type of a GIOP message, or -1 when bytes hold none.
inline int giop_type(const Bytes& m) {
  if (m.size() < 12 || std::memcmp(m.data(), "GIOP", 4) != 0) return -1;
  return m[7];
}

// A parsed GIOP 1.0 reply: its state, and for a system exception the
// repository id; body_at is where the result begins.
struct GiopReply {
  bool ok = false;
  uint32_t request_id = 0;
  uint32_t status = 0;
  std::string exception_id;
  size_t body_at = 0;
};

inline GiopReply parse_reply(const Bytes& m) {
  GiopReply reply;
  if (giop_type(m) != GIOP_REPLY || m[4] != 1 || m[5] != 0) return reply;
  CdrReader r(m, 12, 0, (m[6] & 1) != 0);
  uint32_t contexts = r.ulong();
  for (uint32_t i = 0; i < contexts && r.ok(); ++i) {
    r.ulong();
    r.octets();
  }
  reply.request_id = r.ulong();
  reply.status = r.ulong();
  reply.body_at = r.pos();
  if (reply.status == REPLY_SYSTEM_EXCEPTION) reply.exception_id = r.string();
  reply.ok = r.ok();
  return reply;
}

// A raw TCP connection to 127.0.0.1:port. Closed on destruction.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends all of bytes; false when the peer is gone.
  bool send_all(const Bytes& bytes) { return send_some(bytes.data(), bytes.size()); }
  bool send_some(const uint8_t* data, size_t n) {
    while (n > 0) {
      ssize_t sent = send(fd_, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

  // Reads one whole GIOP message, waiting at most seconds. Empty when the
  // connection closed or nothing complete came in time.
  Bytes read_message(int seconds) {
    Bytes m;
    if (!read_exact(&m, 12, seconds)) return Bytes();
    if (giop_type(m) < 0) return Bytes();
    bool little = (m[6] & 1) != 0;
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= uint32_t(m[8 + (little ? i : 3 - i)]) << (8 * i);
    if (size > (1u << 20) || !read_exact(&m, 12 + size, seconds)) return Bytes();
    return m;
  }

  // True when the server closes the connection within seconds; whatever it
  // sends before closing (a MessageError, a CloseConnection) is read and
  // dropped.
  bool closed_by_peer_within(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint8_t buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return true;  // end of stream or reset
    }
  }

 private:
  bool read_exact(Bytes* m, size_t total, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (m->size() < total) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[4096];
      size_t want = std::min(sizeof buf, total - m->size());
      ssize_t got = recv(fd_, buf, want, 0);
      if (got <= 0) return false;
      m->insert(m->end(), buf, buf + got);
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace cheby_e2e

#endif  // CHEBY_TESTS_E2E_GIOP_WIRE_H_
