// Whether this build has the tests' seams. Debug builds, which the tests
// are, read them; a release build compiles every read out, and its setters
// do nothing that the code looks at. A test that needs a seam skips where
// there is none.
#pragma once

namespace tarnwick::testing {

#ifdef NDEBUG
inline constexpr bool kHasSeams = false;
#else
inline constexpr bool kHasSeams = true;
#endif

}  // namespace tarnwick::testing
