// What kind of build the tests run in, for the few tests that depend on it.
#pragma once

namespace tarnwick::test_support {

// The sanitizer build runs several times slower and reserves more address
// space than any memory limit allows.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// How much longer a time bound may be in this build.
inline constexpr int kSlowdown = kSanitized ? 4 : 1;

}  // namespace tarnwick::test_support
