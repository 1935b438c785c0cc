# zarvel_test(<name> SOURCES a.cpp b.cpp LIBS x y [TIMEOUT s] [PROPERTIES p v ...])
# One GoogleTest executable; every test case is registered with CTest (with the properties given).
function(zarvel_test name)
  cmake_parse_arguments(ZT "" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 120)
  endif()
  add_executable(${name} ${ZT_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZT_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ZT_TIMEOUT} ${ZT_PROPERTIES})
endfunction()

# Adds every immediate subdirectory that has a CMakeLists.txt, in name order, so that
# components land one at a time without editing their parent.
macro(zarvel_add_subdirs)
  file(GLOB _zarvel_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _zarvel_children)
  foreach(_child ${_zarvel_children})
    get_filename_component(_dir ${_child} DIRECTORY)
    add_subdirectory(${_dir})
  endforeach()
endmacro()

# A platform facility: a static library plat_<name> that `plat` links.
function(zarvel_facility name)
  cmake_parse_arguments(ZF "" "" "SOURCES;LIBS" ${ARGN})
  add_library(plat_${name} STATIC ${ZF_SOURCES})
  target_include_directories(plat_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(plat_${name} PUBLIC ${ZF_LIBS} Threads::Threads)
  target_link_libraries(plat INTERFACE plat_${name})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/message_table.cmake)
