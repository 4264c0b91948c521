// Conditions that never hold, tested in every build. Where one that held
// after all would send a release build on into undefined behaviour (a
// dereference of nothing, a second owner of a global), the code tests it
// and takes a safe path; a debug build stops at it first, so that the fault
// is seen where it is made.
#pragma once

#include <cassert>

namespace tarnwick::testing {

// Set by a test that looks at the safe path a release build takes, so that
// a debug build goes on past the fault too. Read by debug builds alone: it
// costs a release build nothing.
inline bool g_take_release_paths = false;

}  // namespace tarnwick::testing

// Whether `condition`, which never holds, holds after all. A macro, so that
// the assert is the including file's, with its line.
#define TARNWICK_NEVER(condition) \
  ((condition) ? (assert(::tarnwick::testing::g_take_release_paths && "never: " #condition), true) : false)
