// Whether the nlohmann/json release that this build includes is one that
// json.hpp frees values on without allocating. The answer comes from the
// release's own header, the one the compiler finds first on the include
// path: CMakeLists.txt compiles this header to decide the same question for
// the build (its configure line and the allocation-failure sweep), so that
// the build and the code can never disagree. Include it only through
// json.hpp, or from the build's check.
#pragma once

#include <nlohmann/json.hpp>

// The releases the replacement of the value destructor in json.hpp was
// checked against.
#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 && \
    (NLOHMANN_JSON_VERSION_PATCH == 2 || NLOHMANN_JSON_VERSION_PATCH == 3)
#define TARNWICK_JSON_DESTROYS_WITHOUT_ALLOCATING 1
#endif
