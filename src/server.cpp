#include "server.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "commands/reaper.hpp"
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

// Writes the text that `text` serialises as one line: from the writer's
// buffer when it fits, else gathered in `buffer` first, so that nothing is
// written of a message that memory cannot hold. False, with nothing written,
// when it cannot be gathered.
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

// Writes exactly one answer: the reply `build` gives, under `id`; when it
// cannot be serialised for lack of memory and it answers `request`, the
// request's out-of-memory answer in its place; when nothing could be built
// or written, the error of last resort, under `id_text` when given: the id
// as the request line holds it.
template <class Build>
void answer(Output& out, const Json& id, const Fallback& fallback, Build&& build, const Request* request = nullptr,
            std::optional<std::string_view> id_text = std::nullopt) noexcept {
  const auto write_reply = [&](const Reply& reply) {
    return write_line(out.fd, out.buffer, [&](json::ChunkWriter& text) noexcept { write_response(text, id, reply); });
  };
  std::optional<Reply> reply;
  try {
    reply = build();
  } catch (const std::bad_alloc&) {
  }
  if (reply) {
    if (write_reply(*reply)) return;
    if (request != nullptr) {
      reply.reset();  // make room for the small answer
      try {
        if (write_reply(out_of_memory_reply(request->method, request->params))) return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  if (id_text) {
    write_last_resort(out.fd, *id_text, fallback.code, fallback.message);
  } else {
    write_last_resort(out.fd, id, fallback.code, fallback.message);
  }
}

const Json kNullId;

Reply out_of_memory_parse_error() { return error_reply(ErrorCode::kParseError, std::string(kOutOfMemoryParseError)); }

// A test's reader of params, in place of the JSON reader's.
std::expected<Json, std::string> (*g_params_reader)(std::string_view) = nullptr;

// Answers a line held whole whose value could not be built for lack of
// memory: the internal error under the line's own id when a skim found one,
// so that the client waiting on it hears; else a parse error.
void answer_unbuilt_line(Output& out, std::string_view line) noexcept {
  const SkimmedId skimmed = skim_request_id(line);
  // A notification is never answered, not even when it could not be read.
  if (skimmed.kind == SkimmedId::Kind::kNotification) return;
  if (skimmed.kind == SkimmedId::Kind::kId) {
    std::optional<Json> id;
    try {
      if (std::expected<Json, std::string> parsed = json::parse(skimmed.text)) id = std::move(*parsed);
    } catch (const std::bad_alloc&) {
      // Not even the id: it is written as the line holds it.
      write_last_resort(out.fd, skimmed.text, kInternalErrorFallback.code, kInternalErrorFallback.message);
      return;
    }
    if (id) {
      const auto build = [] { return error_reply(ErrorCode::kInternalError, std::string(kOutOfMemoryInternalError)); };
      answer(out, *id, kInternalErrorFallback, build, nullptr, skimmed.text);
      return;
    }
  }
  answer(out, kNullId, kParseErrorFallback, out_of_memory_parse_error);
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
      std::expected<Json, std::string> parsed =
          testing::kHasSeams && g_params_reader != nullptr ? g_params_reader(text) : json::parse(text);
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
           [&] { return error_reply(ErrorCode::kParseError, "Parse error: " + message.error()); });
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

SkimmedId skim_request_id(std::string_view line) noexcept {
  const std::optional<json::EnvelopeSkim> skim = json::skim_envelope(line);
  if (!skim || !skim->is_object) return {};
  if (!skim->id) return {.kind = SkimmedId::Kind::kNotification, .text = {}};
  // Only a number, a string or null is an id an answer goes under.
  const char first = skim->id->front();
  if (first != '"' && first != 'n' && first != '-' && (first < '0' || first > '9')) return {};
  return {.kind = SkimmedId::Kind::kId, .text = *skim->id};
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
      return !must_wait || wait_until_ready(fd_, POLLIN);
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
      answer(out, kNullId, kParseErrorFallback, out_of_memory_parse_error);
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
