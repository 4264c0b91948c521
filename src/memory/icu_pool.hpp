// ICU's allocator for the whole process. ICU cannot be trusted to compile a
// regular expression once memory runs short: a compile whose first
// allocations fail crashes inside ICU, and the one-time set-up of its regular
// expressions, failed once, stays failed for the life of the process. So,
// once installed, ICU allocates with malloc as before, and while a window is
// open an allocation that malloc cannot serve comes from a pool taken
// beforehand instead. The safety gate opens a window while it builds its
// pattern table; the pool has room for the whole build (about half of it,
// measured). The pool is an Arena (reserve.hpp), as operator new's reserve
// is: what ICU frees goes back to it and serves the next shortage, and what
// stays with the table costs only its own bytes. Its pages cost nothing
// until a failure draws on them.
#pragma once

#include <cstddef>

namespace tarnwick::memory {

inline constexpr std::size_t kIcuPoolSize = 1024 * 1024;

// Routes every allocation of ICU's through this unit. ICU allows that only
// before its first use, so the server calls it at start-up before anything
// calls ICU. Takes no memory: the pool is taken by the first window. Where
// it is not called (the unit tests, the fuzz targets), ICU keeps its own
// allocator and windows change nothing.
void install_icu_pool() noexcept;

// While one lives, an allocation of ICU's that malloc cannot serve comes
// from the pool. The first window takes the pool, and throws std::bad_alloc
// when it cannot, so that no work that needs the pool starts without it; a
// later window tries again. Windows do not nest.
class IcuPoolWindow {
 public:
  IcuPoolWindow();
  ~IcuPoolWindow();
  IcuPoolWindow(const IcuPoolWindow&) = delete;
  IcuPoolWindow& operator=(const IcuPoolWindow&) = delete;
};

}  // namespace tarnwick::memory
