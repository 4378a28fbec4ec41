# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
# CPack's Debian generator calls ldconfig from the maintainer scripts of a
# package with a shared library; Debian's packages ask for libc's ldconfig
# trigger instead, which lintian requires. So the library's package is
# rebuilt with the trigger and without those scripts, and with its symbols
# file (libvorlan-demo0.symbols: what the library exports, since which
# version), which CPack does not write.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "/libvorlan-demo0_[^/]*\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/libvorlan-demo0.symbols ${tree}/DEBIAN/symbols)
  file(CHMOD ${tree}/DEBIAN/symbols PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
