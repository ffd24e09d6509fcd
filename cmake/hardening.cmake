# Hardening as Debian builds its packages: the stack protector, fortified C library calls (they
# need optimisation, so not in Debug), full RELRO with every symbol bound at start, and
# position-independent executables. Everything is built so, tests included, so the tests run the
# code as it ships. The fuzz build leaves it out: the sanitizers bring checks of their own.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro -Wl,-z,now)
