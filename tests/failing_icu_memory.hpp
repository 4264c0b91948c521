// ICU's allocator for tests, able to fail every allocation on demand. It
// replaces whatever allocator ICU had: in the test binary ICU's own, since
// only the server's main installs memory/icu_pool.hpp's. Build the safety
// gate's table before making allocations fail: a compile of a pattern whose
// allocations fail can crash inside ICU (memory/icu_pool.hpp).
#pragma once

#include <atomic>
#include <cstdlib>

#include <unicode/uclean.h>
#include <unicode/utypes.h>

namespace tarnwick::test_support {

inline std::atomic<bool> icu_allocations_fail{false};

// True when ICU now allocates through the failing allocator.
inline bool install_failing_icu_memory() {
  UErrorCode status = U_ZERO_ERROR;
  u_setMemoryFunctions(
      nullptr, [](const void*, size_t n) { return icu_allocations_fail ? nullptr : std::malloc(n); },
      [](const void*, void* p, size_t n) { return icu_allocations_fail ? nullptr : std::realloc(p, n); },
      [](const void*, void* p) { std::free(p); }, &status);
  return U_SUCCESS(status);
}

// Makes ICU's allocations fail while it lives.
class IcuAllocationsFail {
 public:
  IcuAllocationsFail() { icu_allocations_fail = true; }
  ~IcuAllocationsFail() { icu_allocations_fail = false; }
  IcuAllocationsFail(const IcuAllocationsFail&) = delete;
  IcuAllocationsFail& operator=(const IcuAllocationsFail&) = delete;
};

}  // namespace tarnwick::test_support
