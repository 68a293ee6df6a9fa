# Installs the build in BUILD_DIR into fresh roots, as a packager and a
# sysop would: plain `cmake --install` keeps the programs' symbols (for a
# distribution's debug packages), `--strip` strips them, and both bring the
# manual pages and the examples where the install directories (BINDIR,
# MANDIR, EXPECTED_EXAMPLES: pairs of a directory and a file) say. Each goes
# below DESTDIR, so that directories configured absolute stay inside it.
# With CHECK_HARDENING, the installed programs must pass
# scripts/check-hardening, with HARDENING_OPTIONS_quorp and _netpkt.
set(prefix /usr/local)

# The path in `root` of `name` installed in `dir`.
function(installed out root dir name)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${root}${dir}/${name}" PARENT_SCOPE)
  else()
    set(${out} "${root}${prefix}/${dir}/${name}" PARENT_SCOPE)
  endif()
endfunction()

function(install_into root)
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${root}"
                          "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                          --prefix "${prefix}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed: ${status}")
  endif()
  set(expected ${BINDIR} quorp ${BINDIR} netpkt ${MANDIR}/man1 quorp.1
               ${MANDIR}/man1 netpkt.1 ${EXPECTED_EXAMPLES})
  while(expected)
    list(POP_FRONT expected dir name)
    installed(path "${root}" "${dir}" "${name}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "cmake --install ${ARGN} left out ${dir}/${name}")
    endif()
  endwhile()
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
  installed(path "${kept}" "${BINDIR}" ${program})
  has_symbols(symbols "${path}")
  if(NOT symbols)
    message(FATAL_ERROR "${program} lost its symbols without --strip")
  endif()
  installed(path "${stripped}" "${BINDIR}" ${program})
  has_symbols(symbols "${path}")
  if(symbols)
    message(FATAL_ERROR "${program} kept its symbols under --strip")
  endif()
  if(CHECK_HARDENING)
    separate_arguments(options UNIX_COMMAND "${HARDENING_OPTIONS_${program}}")
    execute_process(COMMAND "${SOURCE_DIR}/scripts/check-hardening"
                            ${options} "${path}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "the installed ${program} lacks protections (above)")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${kept}" "${stripped}")
