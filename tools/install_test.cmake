# Installs the build in BUILD_DIR into a fresh prefix, as a sysop would with
# `cmake --install`, and checks that both programs come out stripped (their
# section names hold no .symtab) and that both manual pages come along.
set(prefix "${BUILD_DIR}/install-test")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                        --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(program quorp netpkt)
  set(path "${prefix}/bin/${program}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${program} is not installed")
  endif()
  file(STRINGS "${path}" symtab REGEX "^\\.symtab$")
  if(symtab)
    message(FATAL_ERROR "${program} is installed with its symbols")
  endif()
endforeach()
foreach(page quorp.1 netpkt.1)
  if(NOT EXISTS "${prefix}/share/man/man1/${page}")
    message(FATAL_ERROR "${page} is not installed")
  endif()
endforeach()
file(REMOVE_RECURSE "${prefix}")
