# Writes OUT, a source that defines the identity of this build: a digest of every source
# file of the libraries (SOURCE_LIST names a file that lists them, one a line) and of what
# else shapes the code (COMPILER, BUILD_TYPE), with the files named relative to ROOT so that
# two checkouts of one source tree agree. Every program of one build shares it, and
# any change to the code gives a new one. The file is rewritten only when the identity
# changes.
file(STRINGS "${SOURCE_LIST}" sources)
list(SORT sources)
set(all "${COMPILER}\n${BUILD_TYPE}\n")
foreach(source IN LISTS sources)
  file(SHA256 "${source}" digest)
  file(RELATIVE_PATH name "${ROOT}" "${source}")
  string(APPEND all "${name}\n${digest}\n")
endforeach()
string(SHA256 identity "${all}")
set(text "// Generated at build time: the identity of this build.\n#include \"support/build_identity.h\"\n\nnamespace utility {\n\nconst char* build_digest() { return \"${identity}\"; }\n\n}  // namespace utility\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
