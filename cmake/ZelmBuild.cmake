# Build helpers shared by every deliverable, stand-in and test.

# Warnings on and fatal in our own code; 8-bit (ANSI) Win32 calls throughout.
function(zelm_target_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Werror>)
  target_compile_definitions(${target} PRIVATE
    _WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN)
endfunction()

find_program(ZELM_WIDL NAMES widl widl-stable PATHS /usr/lib/wine REQUIRED)

# zelm_idl(<target> <file.idl>): compiles an interface definition with widl
# into <name>.h, <name>_i.c (the interface and class ids) and <name>.tlb in the
# current binary folder, and adds the header folder and the ids to <target>.
function(zelm_idl target idl)
  get_filename_component(name ${idl} NAME_WE)
  get_filename_component(source ${idl} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(
    OUTPUT ${out}/${name}.h ${out}/${name}_i.c ${out}/${name}.tlb
    COMMAND ${ZELM_WIDL} -m64 -I ${CMAKE_CURRENT_SOURCE_DIR}
            -h -H ${out}/${name}.h -u -U ${out}/${name}_i.c -t -T ${out}/${name}.tlb
            ${source}
    DEPENDS ${source}
    COMMENT "widl ${name}.idl"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/${name}.h ${out}/${name}_i.c)
  target_include_directories(${target} PUBLIC ${out})
  set_source_files_properties(${out}/${name}_i.c PROPERTIES COMPILE_OPTIONS "-Wno-error")
endfunction()

# zelm_idl_proxy(<target> <file.idl>): makes the proxy/stub code of an
# interface definition with widl (interpreted stubs) into <name>_p.c and its
# header <name>.h in the current binary folder. A C source of <target>
# includes <name>_p.c; the interface ids are those the type library's IDL
# defines.
function(zelm_idl_proxy target idl)
  get_filename_component(name ${idl} NAME_WE)
  get_filename_component(source ${idl} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(
    OUTPUT ${out}/${name}.h ${out}/${name}_p.c
    COMMAND ${ZELM_WIDL} -m64 -Oif -I ${CMAKE_CURRENT_SOURCE_DIR}
            -h -H ${out}/${name}.h -p -P ${out}/${name}_p.c ${source}
    DEPENDS ${source}
    COMMENT "widl ${name}.idl (proxy/stub)"
    VERBATIM)
  set_source_files_properties(${out}/${name}_p.c PROPERTIES HEADER_FILE_ONLY TRUE)
  target_sources(${target} PRIVATE ${out}/${name}.h ${out}/${name}_p.c)
  target_include_directories(${target} PRIVATE ${out})
endfunction()

# zelm_com_server(<target> RC <file.rc> DEF <file.def> SOURCES ... [LIBS ...]
#                 [TYPELIB <idl-target-dir-file.tlb>])
# An in-process COM server DLL (no "lib" prefix) whose resources can include
# the generated type library and the registry scripts by file name.
function(zelm_com_server target)
  cmake_parse_arguments(arg "" "RC;DEF;TYPELIB" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${arg_SOURCES} ${arg_RC} ${arg_DEF})
  set_target_properties(${target} PROPERTIES PREFIX "")
  zelm_target_defaults(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${target} PRIVATE ${arg_LIBS})
  if(arg_TYPELIB)
    set_source_files_properties(${arg_RC} PROPERTIES OBJECT_DEPENDS ${arg_TYPELIB})
  endif()
endfunction()
