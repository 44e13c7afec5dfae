# Test registration: every test runs under Wine in the build folder's prefix,
# with Wine's heap checker on; a heap warning or an unhandled exception fails
# the test (scripts/run-test).
#
#   zelm_add_gtest(<name> SOURCES ... [LIBS ...] [SERVERS] [LOCKS ...])
#       a GoogleTest executable; SERVERS: needs the COM servers registered;
#       LOCKS: resources it must not share with a concurrent test.
#   zelm_add_script_test(<name> <script.vbs> [SERVERS] [LOCKS ...])
#       a VBScript run by cscript; it passes when it quits with 0 after
#       printing "SCRIPT PASSED" as its last line.
#   zelm_add_window_test(<name> COMMAND ... [SERVERS] [LOCKS ...])
#       a program run on a virtual display; screenshots land in
#       <build>/screenshots/<name>/.
#   zelm_register_server(<target>)
#       registers a COM server DLL with regsvr32 before the tests that need it.

set(ZELM_SCRIPTS ${CMAKE_SOURCE_DIR}/scripts)
set(ZELM_TEST_TIMEOUT 300)

# GoogleTest from Debian's sources, built with the cross compiler.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

function(_zelm_test_properties name)
  cmake_parse_arguments(arg "SERVERS" "" "LOCKS" ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ZELM_TEST_TIMEOUT})
  if(arg_SERVERS)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED com_servers)
  endif()
  if(arg_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${arg_LOCKS}")
  endif()
endfunction()

function(zelm_add_gtest name)
  cmake_parse_arguments(arg "SERVERS" "" "SOURCES;LIBS;LOCKS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  zelm_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name}
    COMMAND ${ZELM_SCRIPTS}/run-test --prefix ${ZELM_WINEPREFIX} $<TARGET_FILE:${name}>)
  set(flags)
  if(arg_SERVERS)
    list(APPEND flags SERVERS)
  endif()
  _zelm_test_properties(${name} ${flags} LOCKS ${arg_LOCKS})
endfunction()

# PREPEND names script files put in front of the script: Wine's script engine
# runs no ExecuteGlobal, so shared helpers travel in one combined file.
function(zelm_add_script_test name script)
  cmake_parse_arguments(arg "" "" "PREPEND" ${ARGN})
  get_filename_component(path ${script} ABSOLUTE)
  if(arg_PREPEND)
    set(text "")
    foreach(part IN LISTS arg_PREPEND script)
      get_filename_component(part ${part} ABSOLUTE)
      file(READ ${part} body)
      string(APPEND text "${body}\n")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${part})
    endforeach()
    get_filename_component(file ${script} NAME)
    set(path ${CMAKE_CURRENT_BINARY_DIR}/${file})
    file(WRITE ${path} "${text}")
  endif()
  add_test(NAME ${name}
    COMMAND ${ZELM_SCRIPTS}/run-script-test --prefix ${ZELM_WINEPREFIX} ${path})
  _zelm_test_properties(${name} ${arg_UNPARSED_ARGUMENTS})
endfunction()

function(zelm_add_window_test name)
  cmake_parse_arguments(arg "" "" "COMMAND" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${ZELM_SCRIPTS}/run-window-test --prefix ${ZELM_WINEPREFIX}
            --screenshots ${CMAKE_BINARY_DIR}/screenshots/${name} ${arg_COMMAND})
  _zelm_test_properties(${name} ${arg_UNPARSED_ARGUMENTS})
endfunction()

function(zelm_register_server target)
  add_test(NAME register_${target}
    COMMAND ${ZELM_SCRIPTS}/wine-run --prefix ${ZELM_WINEPREFIX} regsvr32 /s $<TARGET_FILE:${target}>)
  set_tests_properties(register_${target} PROPERTIES
    FIXTURES_SETUP com_servers TIMEOUT ${ZELM_TEST_TIMEOUT})
endfunction()
