# orvel_library(NAME <target> [DEPS <targets...>])
# A library directory: include/ public, src/ private (all .cpp below it), tests/ (all .cpp
# below it, one GoogleTest executable). Sources are globbed so parallel work adds files
# without touching the build files.
function(orvel_library)
  cmake_parse_arguments(L "" "NAME" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${L_NAME} STATIC ${srcs})
    target_include_directories(${L_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} fmt::fmt Threads::Threads)
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS} fmt::fmt Threads::Threads)
  endif()
  orvel_tests(NAME ${L_NAME}_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests
              DEPS ${L_NAME} ${L_TEST_DEPS} LABELS ${L_TEST_LABELS})
endfunction()

# orvel_tests(NAME <target> DIR <dir> [DEPS ...] [LABELS ...]): one test executable from
# every .cpp below DIR, its tests discovered into CTest with the given labels. A test
# executable labelled "tsan" also joins the tsan-tests target.
function(orvel_tests)
  cmake_parse_arguments(T "" "NAME;DIR" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${T_NAME} ${tests})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${T_DIR})
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 ${props})
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan-tests ${T_NAME})
  endif()
endfunction()
