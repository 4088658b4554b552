# Shared build helpers.

# dravik_module(NAME <target> [DEPS <libs...>] [PRIVATE_DEPS <libs...>])
# A static library from the module's src/*.cpp with include/ as its public headers, and, when the module has
# tests/*.cpp, one GoogleTest executable <target>Tests whose cases CTest runs one process each.
function(dravik_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT _src)
    # A module whose sources have not come yet still links as an (empty) library.
    set(_src ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}_empty.cpp)
    file(WRITE ${_src} "")
  endif()
  add_library(${M_NAME} STATIC ${_src})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  dravik_module_tests(NAME ${M_NAME} DEPS ${M_TEST_DEPS})
endfunction()

function(dravik_module_tests)
  cmake_parse_arguments(T "" "NAME" "DEPS" ${ARGN})
  if(NOT DRAVIK_TESTS)
    return()
  endif()
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _tests)
    return()
  endif()
  add_executable(${T_NAME}Tests ${_tests})
  target_include_directories(${T_NAME}Tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME}Tests PRIVATE ${T_NAME} ${T_DEPS} DravikTesting GTest::gtest GTest::gmock)
  gtest_discover_tests(${T_NAME}Tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# dravik_messages(<target> <source> [UNREGISTERED])
# Compiles a message source (see Platform/tools/MessageCompiler.cpp for its format) into <target>: a table of the
# messages, registered for the image (program or shared library) that links it, and the header <Name>Messages.h
# of the ids' symbolic names on <target>'s public include path, <Name> being the source's file name without
# extension, which names the table too and so must be unique among the sources linked into one program. A module
# that raises these messages includes that header, which keeps the table in the image.
# UNREGISTERED leaves the table to the code that names it (the platform's own system tables).
function(dravik_messages target source)
  cmake_parse_arguments(MSG "UNREGISTERED" "" "" ${ARGN})
  if(NOT TARGET DravikMessageCompiler)
    add_executable(DravikMessageCompiler ${PROJECT_SOURCE_DIR}/Platform/tools/MessageCompiler.cpp)
  endif()
  get_filename_component(_source ${source} ABSOLUTE)
  get_filename_component(_name ${source} NAME_WE)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_messages)
  set(_cpp ${_dir}/${_name}Messages.cpp)
  set(_h ${_dir}/${_name}Messages.h)
  set(_extra)
  if(MSG_UNREGISTERED)
    set(_extra --unregistered)
  endif()
  file(MAKE_DIRECTORY ${_dir})
  add_custom_command(OUTPUT ${_cpp} ${_h}
                     COMMAND DravikMessageCompiler ${_source} ${_cpp} ${_h} ${_name} ${_extra}
                     DEPENDS DravikMessageCompiler ${_source}
                     COMMENT "Compiling messages ${source}"
                     VERBATIM)
  target_sources(${target} PRIVATE ${_cpp} ${_h})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${_dir}>)
endfunction()
