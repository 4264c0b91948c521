#include "server.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "commands/running_command.hpp"
#include "mcp_protocol.hpp"
#include "memory/reserve.hpp"
#include "never.hpp"
#include "server_testing.hpp"
#include "text/unicode.hpp"

namespace tarnwick {

using json::Json;

namespace {

// The answer to a line that could not be held or parsed in the memory the
// server may take.
constexpr std::string_view kOutOfMemoryParseError = "Parse error: out of memory";

// A host may hand over non-blocking pipes; then waiting for them is no error.
bool wait_until_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, -1);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// A check of JSON syntax over a line that builds nothing, for
// skim_request_id. Each reader takes one construct at `at_` and says whether
// it was well formed.
class Skim {
 public:
  explicit Skim(std::string_view text) noexcept : text_(text) {}

  SkimmedId request_id() noexcept {
    skip_space();
    if (!take('{')) return {};
    bool has_id = false;
    bool last_id_usable = false;
    std::string_view id;
    skip_space();
    if (!take('}')) {
      do {
        skip_space();
        const std::size_t key = at_;
        if (!string()) return {};
        const bool is_id = names_id(text_.substr(key + 1, at_ - key - 2));
        skip_space();
        if (!take(':')) return {};
        skip_space();
        const std::size_t start = at_;
        const char first = peek();
        if (!value(1)) return {};
        if (is_id) {
          has_id = true;
          id = text_.substr(start, at_ - start);
          last_id_usable = first == '"' || first == 'n' || first == '-' || (first >= '0' && first <= '9');
        }
        skip_space();
      } while (take(','));
      if (!take('}')) return {};
    }
    skip_space();
    if (at_ != text_.size()) return {};
    if (!has_id) return {.kind = SkimmedId::Kind::kNotification, .text = {}};
    if (!last_id_usable) return {};
    return {.kind = SkimmedId::Kind::kId, .text = id};
  }

 private:
  // Exponents and digit runs past this might leave the double range, which
  // the reader refuses; the skim does not decide.
  static constexpr std::size_t kSureDigits = 300;

  char peek() const noexcept { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char c) noexcept {
    if (peek() != c || at_ == text_.size()) return false;
    ++at_;
    return true;
  }
  void skip_space() noexcept {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  std::size_t digits() noexcept {
    const std::size_t start = at_;
    while (peek() >= '0' && peek() <= '9') ++at_;
    return at_ - start;
  }
  bool literal(std::string_view word) noexcept {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(int depth) noexcept {
    switch (peek()) {
      case '"':
        return string();
      case '{':
      case '[':
        return depth < json::kMaxNestingDepth && container(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool container(int depth) noexcept {
    const bool object = text_[at_++] == '{';
    const char close = object ? '}' : ']';
    skip_space();
    if (take(close)) return true;
    do {
      skip_space();
      if (object) {
        if (!string()) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
      }
      if (!value(depth)) return false;
      skip_space();
    } while (take(','));
    return take(close);
  }

  bool number() noexcept {
    (void)take('-');
    std::size_t whole;
    if (take('0')) {
      whole = 1;
    } else {
      whole = digits();
      if (whole == 0) return false;
    }
    if (take('.') && digits() == 0) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (!take('+')) (void)take('-');
      const std::size_t start = at_;
      if (digits() == 0) return false;
      std::size_t exponent = 0;
      for (std::size_t i = start; i < at_ && exponent <= kSureDigits; ++i)
        exponent = exponent * 10 + static_cast<std::size_t>(text_[i] - '0');
      if (exponent + whole > kSureDigits) return false;
    }
    return whole <= kSureDigits;
  }

  // Whether a key, its text between the quotes already checked by string(),
  // decodes to "id" as the reader decodes it: "\u0069d" and "i\u0064" do.
  // The two-character escapes stand for no letter, nor does half of a
  // surrogate pair.
  static bool names_id(std::string_view key) noexcept {
    constexpr std::string_view kId = "id";
    std::size_t matched = 0;
    for (std::size_t i = 0; i < key.size(); ++matched) {
      unsigned c = static_cast<unsigned char>(key[i++]);
      if (c == '\\') {
        if (key[i++] != 'u') return false;
        c = 0;
        for (const char digit : key.substr(i, 4)) c = c * 16 + static_cast<unsigned>(text::hex_digit_value(digit));
        i += 4;
      }
      if (matched == kId.size() || c != static_cast<unsigned char>(kId[matched])) return false;
    }
    return matched == kId.size();
  }

  std::optional<unsigned> hex4() noexcept {
    if (text_.size() - at_ < 4) return std::nullopt;
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = text::hex_digit_value(text_[at_++]);
      if (digit < 0) return std::nullopt;
      code = code * 16 + static_cast<unsigned>(digit);
    }
    return code;
  }

  // The line is valid UTF-8 already: only escapes and control characters
  // are left to check.
  bool string() noexcept {
    if (!take('"')) return false;
    for (;;) {
      if (at_ == text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ == text_.size()) return false;
      const char e = text_[at_++];
      if (std::string_view(R"("\/bfnrt)").find(e) != std::string_view::npos) continue;
      if (e != 'u') return false;
      const std::optional<unsigned> first = hex4();
      if (!first || (*first >= 0xDC00 && *first <= 0xDFFF)) return false;
      if (*first < 0xD800 || *first > 0xDBFF) continue;
      if (!take('\\') || !take('u')) return false;
      const std::optional<unsigned> second = hex4();
      if (!second || *second < 0xDC00 || *second > 0xDFFF) return false;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// What the loop takes from a request: the id, the method and the params.
struct Request {
  const Json* id;
  std::string_view method;
  const Json* params;
};

// The reply, or the out-of-memory answer when the server runs out of memory
// while working on it; throws std::bad_alloc when not even that can be
// built.
Reply answer_request(const Request& request, Storage& storage, CommandRunner& runner) {
  try {
    return reply_to(request.method, request.params, storage, runner);
  } catch (const std::bad_alloc&) {
  }
  return out_of_memory_reply(request.method, request.params);
}

void write_all(int fd, std::string_view rest) noexcept {
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(fd, POLLOUT)) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The error of last resort, written from a fixed buffer when no memory is
// left to build even a small answer in. The id is a value, or the JSON text
// of one as the request line holds it.
template <class Id>
void write_last_resort(int fd, const Id& id, ErrorCode code, std::string_view message) noexcept {
  json::ChunkWriter out([](void* to, std::string_view piece) noexcept { write_all(*static_cast<int*>(to), piece); },
                        &fd);
  write_error_response(out, id, code, message);
  out.push_back('\n');
}

// The error of last resort for a line, when memory runs out.
struct Fallback {
  ErrorCode code;
  std::string_view message;
};
constexpr Fallback kInternalErrorFallback{ErrorCode::kInternalError, kOutOfMemoryInternalError};
constexpr Fallback kParseErrorFallback{ErrorCode::kParseError, kOutOfMemoryParseError};

// Output storage larger than this is given back once the answer is written.
constexpr std::size_t kKeepOutput = 64 * 1024;

// The answers' descriptor, and the storage they are serialised in, kept
// from one answer to the next.
struct Output {
  int fd;
  std::string buffer;
};

// Where a message's text goes as it is serialised: a message that fits the
// writer's own buffer is written from there, a longer one gathered whole in
// `buffer` first, so that nothing is written of one that memory cannot hold.
struct MessageSink {
  int fd;
  std::string* buffer;
  bool last = false;  // the piece handed on is the message's last
  bool failed = false;

  static void take(void* to, std::string_view piece) noexcept {
    auto& sink = *static_cast<MessageSink*>(to);
    if (sink.failed) return;
    if (sink.last && sink.buffer->empty()) {
      write_all(sink.fd, piece);
      return;
    }
    try {
      sink.buffer->append(piece);
    } catch (const std::bad_alloc&) {
      sink.failed = true;
    }
  }
};

// Writes the text that `text` serialises as one line, as write_message does.
template <class Text>
bool write_line(int fd, std::string& buffer, Text&& text) {
  buffer.clear();
  MessageSink sink{.fd = fd, .buffer = &buffer};
  {
    json::ChunkWriter out(MessageSink::take, &sink);
    text(out);
    out.push_back('\n');
    sink.last = true;
    out.flush();
  }
  if (sink.failed) return false;
  if (!buffer.empty()) write_all(fd, buffer);
  return true;
}

// Writes exactly one answer: the response `build` gives, a value or the
// reply to `request`; when it cannot be serialised for lack of memory and
// it answers `request`, the request's out-of-memory answer in its place;
// when nothing could be built or written, the error of last resort under
// `id`.
template <class Id, class Build>
void answer(Output& out, const Id& id, const Fallback& fallback, Build&& build,
            const Request* request = nullptr) noexcept {
  using Built = decltype(build());
  constexpr bool kIsReply = std::is_same_v<Built, Reply>;
  // A reply is written under its request's id.
  if (kIsReply && TARNWICK_NEVER(request == nullptr)) {
    write_last_resort(out.fd, id, fallback.code, fallback.message);
    return;
  }
  const auto write_reply = [&](const Reply& reply) {
    return write_line(out.fd, out.buffer,
                      [&](json::ChunkWriter& text) noexcept { write_response(text, *request->id, reply); });
  };
  std::optional<Built> response;
  try {
    response = build();
  } catch (const std::bad_alloc&) {
  }
  if (response) {
    bool written;
    if constexpr (kIsReply) {
      written = write_reply(*response);
    } else {
      written = write_message(out.fd, *response, out.buffer);
    }
    if (written) return;
    if (request != nullptr) {
      response.reset();  // make room for the small answer
      try {
        if (write_reply(out_of_memory_reply(request->method, request->params))) return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  write_last_resort(out.fd, id, fallback.code, fallback.message);
}

const Json kNullId;

// A test's reader of params, in place of the JSON reader's.
std::expected<Json, std::string> (*g_params_reader)(std::string_view) = nullptr;

// The response to a line held whole whose value could not be built for lack
// of memory: the internal error under the line's own id when a skim found
// one, so that the client waiting on it hears; else a parse error.
Json unbuilt_line_response(const std::optional<std::string_view>& id_text) {
  if (id_text) {
    if (std::expected<Json, std::string> id = json::parse(*id_text))
      return error_response(std::move(*id), ErrorCode::kInternalError, kOutOfMemoryInternalError);
  }
  return error_response(nullptr, ErrorCode::kParseError, kOutOfMemoryParseError);
}

void answer_unbuilt_line(Output& out, std::string_view line) noexcept {
  const SkimmedId skimmed = skim_request_id(line);
  // A notification is never answered, not even when it could not be read.
  if (skimmed.kind == SkimmedId::Kind::kNotification) return;
  std::optional<std::string_view> id_text;
  if (skimmed.kind == SkimmedId::Kind::kId) id_text = skimmed.text;
  const auto build = [&] { return unbuilt_line_response(id_text); };
  if (id_text) {
    answer(out, *id_text, kInternalErrorFallback, build);
  } else {
    answer(out, kNullId, kParseErrorFallback, build);
  }
}

// Answers one line read whole.
void serve_line(Output& out, std::string_view line, Storage& storage, CommandRunner& runner) noexcept {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return;
  std::expected<json::Envelope, std::string> message;
  std::string_view method;
  std::optional<Json> params;
  try {
    message = json::parse_envelope(trimmed);
    if (message && message->method) method = *message->method;
    // Params are built only for a method that reads them.
    if (message && message->id && message->params && reads_params(method)) {
      const std::string_view text = *message->params;
      std::expected<Json, std::string> parsed = g_params_reader != nullptr ? g_params_reader(text) : json::parse(text);
      // The envelope's read checked the params already. Were the two reads
      // to differ, the request is not acted on: the line is answered as one
      // the envelope's read refuses, with the full reader's parse error of
      // it, or else the params' own.
      if (TARNWICK_NEVER(!parsed)) {
        std::expected<Json, std::string> whole = json::parse(trimmed);
        message = std::unexpected(whole ? std::move(parsed.error()) : std::move(whole.error()));
      } else {
        params = std::move(*parsed);
      }
    }
  } catch (const std::bad_alloc&) {
    answer_unbuilt_line(out, trimmed);
    return;
  }
  if (!message) {
    answer(out, kNullId, kParseErrorFallback,
           [&] { return error_response(nullptr, ErrorCode::kParseError, "Parse error: " + message.error()); });
    return;
  }
  // A value that is not an object, or a notification, gets no answer.
  if (!message->is_object || !message->id) return;
  const Request request{.id = &*message->id, .method = method, .params = params ? &*params : nullptr};
  const auto build = [&] { return answer_request(request, storage, runner); };
  answer(out, *request.id, kInternalErrorFallback, build, &request);
}

}  // namespace

void testing::set_params_reader(std::expected<Json, std::string> (*reader)(std::string_view)) noexcept {
  g_params_reader = reader;
}

SkimmedId skim_request_id(std::string_view line) noexcept { return Skim(line).request_id(); }

bool write_message(int fd, const Json& message, std::string& buffer) {
  return write_line(fd, buffer, [&](json::ChunkWriter& out) noexcept { json::dump_to(out, message); });
}

namespace {

// Splits a file descriptor's bytes into lines at "\n" only, dropping a "\r"
// just before it; the last line may lack its "\n". A line is handed out as a
// view into the buffer, so that it is held once.
class LineReader {
 public:
  enum class Next {
    kLine,     // `line` holds the next line, valid until the next call
    kDropped,  // a line too long for the memory the server may take was skipped
    kEnd,      // end of input or a read error
  };

  explicit LineReader(int fd) : fd_(fd) {}

  Next next(std::string_view& line) {
    for (;;) {
      if (const void* nl = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_)) {
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
        std::size_t stop = end > start_ && buffer_[end - 1] == '\r' ? end - 1 : end;
        line = std::string_view(buffer_).substr(start_, stop - start_);
        start_ = scanned_ = end + 1;
        return Next::kLine;
      }
      scanned_ = buffer_.size();
      if (eof_) {
        if (start_ == buffer_.size()) return Next::kEnd;
        line = std::string_view(buffer_).substr(start_);
        start_ = scanned_ = buffer_.size();
        return Next::kLine;
      }
      switch (fill()) {
        case Fill::kRead:
          break;
        case Fill::kFailed:
          return Next::kEnd;
        case Fill::kNoMemory:
          return skip_line() ? Next::kDropped : Next::kEnd;
      }
    }
  }

 private:
  enum class Fill { kRead, kFailed, kNoMemory };

  Fill fill() {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    // Give back what one long line took once it has been served.
    if (buffer_.capacity() > kKeep && buffer_.size() < buffer_.capacity() / 4) buffer_.shrink_to_fit();
    const std::size_t old_size = buffer_.size();
    // The room is read into without being zeroed first: a request that
    // comes alone would otherwise clear 64 KiB for a line of fifty bytes.
    ssize_t got = 0;
    try {
      buffer_.resize_and_overwrite(old_size + kChunk, [&](char* data, std::size_t) noexcept {
        got = read_some(data + old_size, kChunk);
        return old_size + (got > 0 ? static_cast<std::size_t>(got) : 0);
      });
    } catch (const std::bad_alloc&) {
      return Fill::kNoMemory;
    }
    if (got < 0) return Fill::kFailed;
    if (got == 0) eof_ = true;
    return Fill::kRead;
  }

  // Drops the line being read, reading on to its "\n" in the memory the
  // buffer already has, and keeps what follows. False when the input failed
  // first; at its end the dropped line still counts.
  bool skip_line() {
    buffer_.clear();
    start_ = scanned_ = 0;
    const std::size_t room = std::min(buffer_.capacity(), kChunk);
    for (;;) {
      buffer_.resize(room);
      const ssize_t got = read_some(buffer_.data(), room);
      if (got <= 0) {
        buffer_.clear();
        eof_ = true;
        return got == 0;
      }
      buffer_.resize(static_cast<std::size_t>(got));
      if (const void* nl = std::memchr(buffer_.data(), '\n', buffer_.size())) {
        buffer_.erase(0, static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data()) + 1);
        return true;
      }
    }
  }

  ssize_t read_some(char* into, std::size_t size) {
    // A blocking input waits in the read itself; a non-blocking one, which
    // some hosts hand over, says so by EAGAIN, and is then waited for.
    bool must_wait = false;
    for (;;) {
      if (!wait_for_input(must_wait)) return -1;
      const ssize_t got = ::read(fd_, into, size);
      if (got < 0 && errno == EINTR) continue;
      must_wait = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (must_wait) continue;
      return got;
    }
  }

  // Waits until the input has something to read (or has ended), reaping
  // the processes the server adopted as they exit meanwhile, so that none
  // is left a zombie however long the server is idle. Reaping goes a batch
  // at a time, and input that has come is read between batches.
  bool wait_for_input(bool must_wait) const noexcept {
    // With no child none can exit, and a blocking read waits by itself: a
    // call fewer.
    if (has_no_children()) {
      assert(!reaping_owed());
      if (!must_wait) return true;
      pollfd input{fd_, POLLIN, 0};
      for (;;) {
        const int ready = ::poll(&input, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {child_exit_fd(), POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, reaping_owed() ? 0 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (fds[1].revents != 0 || reaping_owed()) reap_children();
      if (fds[0].revents != 0) return true;
    }
  }

  static constexpr std::size_t kChunk = 64 * 1024;
  // A buffer larger than this is shrunk once it is mostly empty.
  static constexpr std::size_t kKeep = 1024 * 1024;
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the next line
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  bool eof_ = false;
};

}  // namespace

void serve(int in_fd, int out_fd, Storage& storage, CommandRunner& runner) {
  LineReader reader(in_fd);
  Output out{.fd = out_fd, .buffer = {}};
  for (;;) {
    std::string_view line;
    const LineReader::Next next = reader.next(line);
    if (next == LineReader::Next::kEnd) return;
    if (next == LineReader::Next::kLine && !text::is_valid_utf8(line)) return;
    if (next == LineReader::Next::kDropped) {
      answer(out, kNullId, kParseErrorFallback,
             [] { return error_response(nullptr, ErrorCode::kParseError, kOutOfMemoryParseError); });
    } else {
      serve_line(out, line, storage, runner);
    }
    // Kept for the next answer unless it is large, or may hold memory of the
    // reserve, which must be whole again for the next shortage.
    if (out.buffer.capacity() > kKeepOutput || memory::tripped()) std::string().swap(out.buffer);
    // The line is answered: whatever the reserve gave is back, and the next
    // failure of an allocation is reported again.
    memory::rearm();
    reap_children_when_due();
  }
}

}  // namespace tarnwick
