# Precompiled headers. Asio, Beast, nlohmann/json, GoogleTest and GTK are most of what each
# file parses; these targets parse them once, and every other target reuses the result
# (`kl_use_pch(<target> library|tests|gtk)`). A reusing file whose flags do not match the
# header's falls back to parsing it (-Winvalid-pch says so in the build log), so a mismatch
# costs time, never correctness.
option(KL_PCH "Use precompiled headers" OFF)

function(kl_pch_host name header)
  add_library(kl_pch_${name} STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(kl_pch_${name} PRIVATE ${ARGN})
  target_precompile_headers(kl_pch_${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/${header})
endfunction()

if(KL_PCH)
  kl_pch_host(library library.hpp nlohmann_json::nlohmann_json Boost::boost Threads::Threads)
  if(KL_BUILD_TESTS)
    kl_pch_host(tests tests.hpp nlohmann_json::nlohmann_json Boost::boost Threads::Threads GTest::gtest GTest::gmock)
  endif()
  if(KL_BUILD_GUI)
    kl_pch_host(gtk gtk.hpp nlohmann_json::nlohmann_json Boost::boost Threads::Threads PkgConfig::WEBKIT)
  endif()
endif()

function(kl_use_pch target kind)
  if(KL_PCH)
    target_precompile_headers(${target} REUSE_FROM kl_pch_${kind})
  endif()
endfunction()
