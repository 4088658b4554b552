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

# dravik_domain_controller_tests(<test target> <regex>)
# The tests of <test target> whose names match <regex> run the test domain's controllers, which listen on fixed
# addresses and so take turns: CTest runs them one at a time, and each one's time limit counts from its own start,
# not from the start of its wait for a turn. Call it after the target's gtest_discover_tests.
function(dravik_domain_controller_tests target pattern)
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_domain_controllers.cmake)
  file(WRITE ${_script}
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  if(test MATCHES \"${pattern}\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK dravik-domain-controllers)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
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

# The static libraries that make up the service program, bottom last. The program keeps every object of them and
# exports their symbols, so that the plug-ins it loads take the platform layer, the libraries and WireCore from it
# instead of carrying copies of their own (one registry of message tables, one set of pools and handles).
set(DRAVIK_PROGRAM_LIBRARIES Server Triggers Config WireCore IO Core Platform)

# dravik_program_exports(<target>): <target> (the service program, or a test program that loads plug-ins) links
# the program's libraries whole and exports their symbols to the shared libraries it loads.
function(dravik_program_exports target)
  # The objects themselves: an archive given whole would appear once per use in the link line, each time whole.
  foreach(_library IN LISTS DRAVIK_PROGRAM_LIBRARIES)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${_library}>)
  endforeach()
  target_link_libraries(${target} PRIVATE ${DRAVIK_PROGRAM_LIBRARIES})
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# dravik_tool_exports(<target>): <target> (a tool that loads a management provider, which takes the platform layer
# and the foundation and I/O libraries from its host as plug-ins do) links those libraries whole and exports them.
function(dravik_tool_exports target)
  foreach(_library IN ITEMS IO Core Platform)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${_library}>)
  endforeach()
  target_link_libraries(${target} PRIVATE IOToolHooks IO Core Platform)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# The folder of plug-ins the service loads: "plugins" beside the Dravik program.
set(DRAVIK_PLUGIN_FOLDER ${CMAKE_BINARY_DIR}/Dravik/Server/plugins)

# dravik_plugin(NAME <target> [DEPS <plug-ins or libraries...>] [LINK_SESSIONHOST])
# A channel plug-in: a shared library <target>.so from the module's src/*.cpp (include/ holds the headers other
# plug-ins build against), written to the plugins folder with the run path $ORIGIN, so that it finds the plug-ins
# it links (LINK_SESSIONHOST: the session channel's library with its subsystem registry) beside itself. The
# program's libraries lend it their headers only: their code comes from the program at load time. DEPS are
# linked for real. Its tests/*.cpp make <target>Tests as dravik_module's do, a program that exports the
# libraries as the service does (with the test programs' process services) and loads the plug-in by linking it.
# Every plug-in is listed in the global property DRAVIK_PLUGINS, so the end-to-end tests depend on them all, and
# the target DravikPlugins builds them all.
function(dravik_plugin)
  cmake_parse_arguments(P "LINK_SESSIONHOST" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${P_NAME} SHARED ${_src})
  target_include_directories(${P_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  foreach(_library IN LISTS DRAVIK_PROGRAM_LIBRARIES)
    target_include_directories(${P_NAME} PUBLIC $<TARGET_PROPERTY:${_library},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${P_NAME} PUBLIC $<TARGET_PROPERTY:${_library},INTERFACE_COMPILE_DEFINITIONS>)
    add_dependencies(${P_NAME} ${_library})
  endforeach()
  if(P_LINK_SESSIONHOST)
    target_link_libraries(${P_NAME} PUBLIC SessionHost)
  endif()
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  # The run path is $ORIGIN alone, also in the build tree, so that a copy of the folder never loads the build
  # tree's plug-ins.
  set_target_properties(${P_NAME} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${DRAVIK_PLUGIN_FOLDER}
                                             BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN")
  set_property(GLOBAL APPEND PROPERTY DRAVIK_PLUGINS ${P_NAME})
  # One target that builds them all, for the commands that run the server.
  if(NOT TARGET DravikPlugins)
    add_custom_target(DravikPlugins)
  endif()
  add_dependencies(DravikPlugins ${P_NAME})
  dravik_module_tests(NAME ${P_NAME} DEPS IOTestHooks IOProductTestHooks)
  if(TARGET ${P_NAME}Tests)
    dravik_program_exports(${P_NAME}Tests)
  endif()
endfunction()
