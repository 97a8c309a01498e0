# Batched compiling: the files of one library, or of one test folder, are compiled as a few
# translation units instead of one each. Most of what a file costs to compile is the headers
# it shares with its neighbours (Asio, Beast, the JSON library, GoogleTest) and the templates
# they instantiate, so a batch of six or eight costs about what two of its files cost alone.
# Files in one batch share one scope: names private to a file must differ across its library
# (or its test folder). `-DKL_UNITY_BUILD=OFF` compiles each file alone, for quick rebuilds of
# one file while working on it.
option(KL_UNITY_BUILD "Compile each library's files in batches" ON)
set(KL_UNITY_BATCH 8 CACHE STRING "Files per batch of a library")
set(KL_UNITY_TEST_BATCH 6 CACHE STRING "Files per batch of a test folder")

# Compiled alone: the compiled bodies of Asio and Beast (each must be its own translation
# unit), and files whose own compile already needs close to a gigabyte.
set(KL_COMPILE_ALONE
    src/base/boost_compiled.cpp
    src/live/net/tls_compiled.cpp
    src/live/net/ws_ops.cpp
    src/live/net/ws_tls_io.cpp
    src/live/net/ws_tls_open.cpp
    src/live/net/ws.cpp
    src/live_reach/relay.cpp
    src/render/socket.cpp
    src/platform/http_server.cpp
    src/live_pages/transports.cpp)

# A target's files in batches: a library's in batches of KL_UNITY_BATCH; with BY_FOLDER (test
# programs), only files of one folder share a batch, since tests of one area may use helper
# names that tests of another use too.
function(kl_batch target)
  cmake_parse_arguments(ARG "BY_FOLDER" "" "" ${ARGN})
  if(NOT KL_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE absolute)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(relative IN_LIST KL_COMPILE_ALONE)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    elseif(ARG_BY_FOLDER)
      cmake_path(GET relative PARENT_PATH folder)
      string(MAKE_C_IDENTIFIER "${folder}" key)
      if(NOT DEFINED count_${key})
        set(count_${key} 0)
      endif()
      math(EXPR batch "${count_${key}} / ${KL_UNITY_TEST_BATCH}")
      math(EXPR count_${key} "${count_${key}} + 1")
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${key}_${batch})
    endif()
  endforeach()
  if(ARG_BY_FOLDER)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  else()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KL_UNITY_BATCH})
  endif()
endfunction()
