# The hardening every binary we ship carries, as Debian builds its own
# packages: fortified libc calls where the compiler knows the buffer sizes
# (only with optimisation, where glibc can use them), a stack protector,
# and relocations resolved and made read-only before any code runs.
add_compile_options(
  $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>
  -fstack-protector-strong)
add_link_options(-Wl,-z,relro -Wl,-z,now)
