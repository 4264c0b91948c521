// The floor of the benchmark: a server that speaks the same framing as
// tarnwick_mcp (one JSON message per line in, one line out per message,
// written and flushed at once) but does no work at all. It parses nothing and
// answers every line with a fixed reply chosen by a plain substring look-up:
// the initialize result, the tools/list reply (read once at start from the
// file given with --tools-list, so that it writes as many bytes as the real
// server does) or an empty ping result.
//
// Usage: reference_server [--tools-list FILE] [anything else, ignored]

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kInitializeReply =
    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
    R"("serverInfo":{"name":"tarnwick","version":"2.4.0"}}})"
    "\n";
constexpr std::string_view kPingReply = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tools_list_reply = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}\n";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--tools-list") == 0) {
      std::ifstream in(argv[i + 1], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "reference_server: cannot read %s\n", argv[i + 1]);
        return 1;
      }
      tools_list_reply.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (tools_list_reply.empty() || tools_list_reply.back() != '\n') tools_list_reply.push_back('\n');
    }
  }

  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (is_blank(line)) continue;
      std::string_view reply = kPingReply;
      if (line.find("\"initialize\"") != std::string_view::npos) {
        reply = kInitializeReply;
      } else if (line.find("\"tools/list\"") != std::string_view::npos) {
        reply = tools_list_reply;
      }
      if (!write_all(reply)) return 0;
    }
    pending.erase(0, start);
  }
  return 0;
}
