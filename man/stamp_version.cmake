# Writes the manual page IN to OUT with each @QUORP_VERSION@ made VERSION,
# the project's version. Nothing else of the page is touched.
file(READ "${IN}" page)
string(REPLACE "@QUORP_VERSION@" "${VERSION}" page "${page}")
file(WRITE "${OUT}" "${page}")
