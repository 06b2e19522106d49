# The release archive: `cmake --build BUILD --target korvela_bundle` writes
# BUILD/bundle/korvela-downloader-VERSION-linux-ARCH.tar.gz, one folder with
# the program, its engine module, the vendors' signing keys, the desktop
# entry, the metainfo, the icons and the desktop-entry installer (see
# tools/bundle.sh).
add_custom_target(korvela_bundle
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/bundle.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/bundle
  USES_TERMINAL VERBATIM)
add_dependencies(korvela_bundle korvela-downloader korvela_engine korvela_keys)
