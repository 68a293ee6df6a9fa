# Run by `cmake --install`: configures the examples that name installed
# programs with the directories of this install (CMAKE_INSTALL_PREFIX is the
# --prefix given now, not the one configured) and installs them. The files
# name the programs where they will be run from, without DESTDIR.

# `dir` (a relative one below the prefix) as an absolute path.
function(quorp_full_dir out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(SET dir NORMALIZE "${dir}")
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# `path` as one word of a shell line: as it is when it holds only
# characters no shell treats specially, else in single quotes.
function(quorp_shell_word out path)
  if(path MATCHES "^[A-Za-z0-9_./+,:@%-]+$")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    string(REPLACE "'" "'\\''" quoted "${path}")
    set(${out} "'${quoted}'" PARENT_SCOPE)
  endif()
endfunction()

# `path` as the program of a command line of a systemd unit: as it is when
# it holds only characters that systemd takes as they are, else in double
# quotes with its backslashes and quotes escaped; a % is doubled, as
# systemd would take it for a specifier.
function(quorp_systemd_word out path)
  string(REPLACE "%" "%%" word "${path}")
  if(NOT word MATCHES "^[A-Za-z0-9_./+,:@%-]+$")
    string(REPLACE "\\" "\\\\" word "${word}")
    string(REPLACE "\"" "\\\"" word "${word}")
    set(word "\"${word}\"")
  endif()
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

quorp_full_dir(bindir "${QUORP_INSTALL_BINDIR}")
quorp_full_dir(handlerdir "${QUORP_INSTALL_HANDLERDIR}")
quorp_full_dir(examplesdir "${QUORP_INSTALL_EXAMPLESDIR}")
# The files below are shell lines but for the service, which systemd reads.
# cron takes a % in a command for a line end, whatever the shell's quotes,
# unless a backslash escapes it.
quorp_shell_word(QUORP_BINDIR "${bindir}")
quorp_shell_word(QUORP_LIBEXECDIR "${handlerdir}")
string(REPLACE "%" "\\%" QUORP_CRON_BINDIR "${QUORP_BINDIR}")
quorp_systemd_word(QUORP_SERVICE_QUORP "${bindir}/quorp")
# cron's own PATH, with quorp's directory first where it is not in it.
set(QUORP_PATH "/usr/bin:/bin")
if(NOT bindir STREQUAL "/usr/bin" AND NOT bindir STREQUAL "/bin")
  set(QUORP_PATH "${bindir}:${QUORP_PATH}")
endif()

# One directory for each prefix: installs into two prefixes at once (as the
# tests make) do not write each other's files.
string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
set(configured "${QUORP_EXAMPLES_BINARY_DIR}/configured/${prefix_key}")
foreach(example maildir-handler quorp.crontab quorp.service)
  configure_file("${QUORP_EXAMPLES_SOURCE_DIR}/${example}.in"
                 "${configured}/${example}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${handlerdir}" TYPE PROGRAM
     FILES "${configured}/maildir-handler")
file(INSTALL DESTINATION "${examplesdir}" TYPE FILE
     FILES "${configured}/quorp.crontab" "${configured}/quorp.service")
