# The hardening a distribution gives its programs, for builds that bring
# none of their own: stack protector, fortified C library calls, and a
# relocation table that is read-only once the loader has bound every symbol
# (full RELRO, BIND_NOW). Flags a packager passes come first and stay.

include(CheckCXXSourceCompiles)

add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# _FORTIFY_SOURCE works only in optimized code (glibc warns otherwise), is
# left to the sanitizers' own checks, and is not set a second time where
# the packager's flags or the compiler already set it (Fedora's level 3
# would otherwise be redefined).
set(CMAKE_REQUIRED_FLAGS -O2)
check_cxx_source_compiles([=[
#ifndef _FORTIFY_SOURCE
#error not fortified
#endif
int main() { return 0; }
]=] QUORP_FORTIFIED_BY_FLAGS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT QUORP_FORTIFIED_BY_FLAGS AND NOT QUORP_SANITIZE)
  add_compile_definitions(
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
