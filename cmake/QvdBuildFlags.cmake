# Flags that make the built programs fit to install: no build or source folder in what is
# compiled in (debug information and __FILE__ give paths relative to the source tree), the
# hardening a distribution expects, and a build ID by which the split-off debug files are
# found. The installed code is also built with fortified libc calls (cmake/QvdInstall.cmake).
# (the last matching map wins, so a build folder inside the source tree becomes "build")
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build
                    -fstack-protector-strong)
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,--build-id=sha1)
