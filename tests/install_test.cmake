# Installs the build in BUILD_DIR into fresh prefixes, as a packager and a
# sysop would: plain `cmake --install` keeps the programs' symbols (for a
# distribution's debug packages), `--strip` strips them, and both bring the
# manual pages and the examples. With CHECK_HARDENING, the installed
# programs must pass scripts/check-hardening.
function(install_into prefix)
  file(REMOVE_RECURSE "${prefix}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                          --prefix "${prefix}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed: ${status}")
  endif()
  foreach(file bin/quorp bin/netpkt share/man/man1/quorp.1
               share/man/man1/netpkt.1 ${EXPECTED_EXAMPLES})
    if(NOT EXISTS "${prefix}/${file}")
      message(FATAL_ERROR "cmake --install ${ARGN} left out ${file}")
    endif()
  endforeach()
endfunction()

# True in `out` when the program at `path` holds a symbol table.
function(has_symbols out path)
  file(STRINGS "${path}" symtab REGEX "^\\.symtab$")
  if(symtab)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(kept "${BUILD_DIR}/install-test")
set(stripped "${BUILD_DIR}/install-test-strip")
install_into("${kept}")
install_into("${stripped}" --strip)
foreach(program quorp netpkt)
  has_symbols(symbols "${kept}/bin/${program}")
  if(NOT symbols)
    message(FATAL_ERROR "${program} lost its symbols without --strip")
  endif()
  has_symbols(symbols "${stripped}/bin/${program}")
  if(symbols)
    message(FATAL_ERROR "${program} kept its symbols under --strip")
  endif()
endforeach()
if(CHECK_HARDENING)
  execute_process(COMMAND "${SOURCE_DIR}/scripts/check-hardening"
                          "${stripped}/bin/quorp" "${stripped}/bin/netpkt"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the installed programs lack protections (above)")
  endif()
endif()
file(REMOVE_RECURSE "${kept}" "${stripped}")
