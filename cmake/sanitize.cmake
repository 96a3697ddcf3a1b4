# Developer builds under a sanitizer (never the default build):
#   TAMSEL_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer (g++)
#   TAMSEL_SANITIZE=thread   ThreadSanitizer (g++)
#   TAMSEL_FUZZ=ON           the libFuzzer targets of tests/fuzz (clang 19), with
#                            the libraries they use instrumented for coverage
set(TAMSEL_SANITIZE "" CACHE STRING "Build everything under a sanitizer: address (with undefined) or thread")
set_property(CACHE TAMSEL_SANITIZE PROPERTY STRINGS "" address thread)
option(TAMSEL_FUZZ "Build only the libFuzzer targets of tests/fuzz (clang 19)" OFF)

set(tamsel_code "$<COMPILE_LANGUAGE:C,CXX>")
if(TAMSEL_SANITIZE STREQUAL "address")
  # A report ends the test that caused it, so ctest names the culprit.
  # Not the vptr check: it probes memory through a pipe, so in a process out of
  # descriptors (the server is tested that way) it calls sound objects "invalid
  # vptr" and aborts; AddressSanitizer still catches calls through freed objects.
  add_compile_options("$<${tamsel_code}:-fsanitize=address,undefined;-fno-sanitize=vptr;-fno-sanitize-recover=all;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
elseif(TAMSEL_SANITIZE STREQUAL "thread")
  add_compile_options("$<${tamsel_code}:-fsanitize=thread>")
  add_link_options(-fsanitize=thread)
elseif(NOT TAMSEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAMSEL_SANITIZE is address or thread, not '${TAMSEL_SANITIZE}'")
endif()

if(TAMSEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    message(FATAL_ERROR "TAMSEL_FUZZ needs clang 19 (-DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19)")
  endif()
  if(NOT TAMSEL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TAMSEL_FUZZ brings its own sanitizers; leave TAMSEL_SANITIZE empty")
  endif()
  add_compile_options("$<${tamsel_code}:-fsanitize=fuzzer-no-link,address,undefined;-fno-sanitize-recover=all;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=address,undefined)
endif()
