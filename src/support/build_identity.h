// The identity of this build, set when it is built: a digest of the libraries' sources and
// of the compiler and build type that made them. Every program of one build has the same,
// so caches written by one program are read by the others, and never by another build.
#pragma once

namespace utility {

// 64 lower-case hexadecimal digits.
const char* build_digest();

}  // namespace utility
