# qv_library(<target> [LABEL <label>] [DEPS <targets...>] [SOURCES <extra sources...>]
#            [EXCLUDE <file names...>] [TEST_DEPS <targets...>] [TEST_LOCK <resource>] [OWN_SHM]
#            [NO_TSAN])
#
# One library per folder: every .cpp directly in the calling folder (not in
# tests/ or fuzz/, nor main.cpp or a file named in EXCLUDE) is compiled into
# <target>. Sources are found with a
# CONFIGURE_DEPENDS glob so that adding a file needs no edit here.
# The repository root is the include root: #include "platform/runtime/channel.hpp".
#
# When the folder has a tests/ folder, every tests/*_test.cpp is built into
# one executable <target>_tests, linked with <target> and GoogleTest/GMock,
# and each test is registered with ctest under LABEL (default: the folder name).
# Each test executable has a label of its own: a label used twice stops the
# configuration, so `ctest -L <label>` runs one folder's tests and no other's.
# The label's tests run again in the ASan + UBSan build and, unless NO_TSAN
# says the folder starts no threads worth checking, in the ThreadSanitizer
# build: scripts/test reads both lists from sanitizer-labels.txt in the
# build folder (written by the top-level CMakeLists.txt).
function(qv_library target)
  cmake_parse_arguments(ARG "OWN_SHM;NO_TSAN" "LABEL;TEST_LOCK" "DEPS;TEST_DEPS;SOURCES;EXCLUDE" ${ARGN})
  get_filename_component(folder_name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${folder_name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(name IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endforeach()
  list(APPEND sources ${ARG_SOURCES})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()

  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(test_sources)
    get_property(labelled GLOBAL PROPERTY QV_TEST_LABELS)
    if(ARG_LABEL IN_LIST labelled)
      message(FATAL_ERROR "${target}: the label ${ARG_LABEL} is another test executable's already; give ${target} a label of its own")
    endif()
    set_property(GLOBAL APPEND PROPERTY QV_TEST_LABELS ${ARG_LABEL})
    file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_support.cpp)
    add_executable(${target}_tests ${test_sources} ${test_support})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
      QV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      QV_BUILD_DIR="${PROJECT_BINARY_DIR}")
    # Under ThreadSanitizer every test reads the suppressions in
    # scripts/tsan.supp (races inside uninstrumented system libraries only).
    set(test_env "")
    if(QV_SANITIZE STREQUAL "thread")
      set(test_env ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp")
    endif()
    # Under AddressSanitizer the leak check reads scripts/lsan.supp (what
    # uninstrumented system libraries still hold when a program ends); the
    # programs the tests start inherit it.
    if(QV_SANITIZE STREQUAL "address")
      set(test_env ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp")
    endif()
    # TEST_LOCK names a resource the folder's tests must not share with
    # another test at the same time (ctest runs such tests one by one).
    if(ARG_TEST_LOCK)
      list(APPEND test_env RESOURCE_LOCK ${ARG_TEST_LOCK})
    endif()
    # OWN_SHM: each test process runs with a /dev/shm and System V IPC of
    # its own (scripts/own-shm), where JACK keeps what all its programs share.
    if(ARG_OWN_SHM)
      set_target_properties(${target}_tests PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/own-shm)
    endif()
    set_property(GLOBAL APPEND PROPERTY QV_ASAN_LABELS ${ARG_LABEL})
    if(NOT ARG_NO_TSAN)
      set_property(GLOBAL APPEND PROPERTY QV_TSAN_LABELS ${ARG_LABEL})
    endif()
    gtest_discover_tests(${target}_tests
      PROPERTIES LABELS ${ARG_LABEL} ${test_env}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
