// lsof's standard output as the port list reads it (already decoded). Every
// entry it keeps comes from a line of the text, sorted by port, with no two
// neighbours of the same port and pid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/system.hpp"
#include "fuzz_check.hpp"
#include "text/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = tarnwick::text::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto ports = tarnwick::parse_lsof_output(text);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const auto& p = ports[i];
    FUZZ_CHECK(p.state == "LISTENING");
    FUZZ_CHECK(!p.process.empty() && !p.protocol.empty() && !p.listen_address.empty());
    FUZZ_CHECK(text.find(p.listen_address) != std::string::npos);
    FUZZ_CHECK(text.find(p.process) != std::string::npos);
    if (i > 0) {
      FUZZ_CHECK(ports[i - 1].port <= p.port);
      FUZZ_CHECK(ports[i - 1].port != p.port || ports[i - 1].pid != p.pid);
    }
  }
  return 0;
}
