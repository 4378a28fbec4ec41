# What is installed and packed. Linux: the tool with its manual page, the
# user's README, the changelog, the copyright and the sample (package vorlan);
# the shared demo library (libvorlan-demo0); its header, static library,
# CMake package and pkg-config file (libvorlan-demo-dev). Windows: a zip for
# players. The generator is a developer's tool and stays in the build.
set(CPACK_PACKAGE_NAME vorlan)
set(CPACK_PACKAGE_VENDOR "the vorlan authors")
set(VORLAN_CONTACT "vorlan authors <vorlan@users.noreply.invalid>")
set(CPACK_PACKAGE_CONTACT ${VORLAN_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cuts a marathon demo recording into a pack archive of chained level demos")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
     "vorlan loads one long demo recording of a run through many levels, cuts"
     "it into one demo per level, and stores them in a new pack archive in"
     "which each level demo ends by playing the next, so that the game plays"
     "the levels back one after another.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(${CMAKE_CURRENT_LIST_DIR}/user_docs.cmake)

if(WIN32)
  # The release archive for players: vorlan.exe, the sample recording, the
  # licence and a short guide, the texts with Windows line ends.
  install(TARGETS vorlan RUNTIME DESTINATION .)
  install(FILES examples/marathon.dem DESTINATION .)
  configure_file(windows/README.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vorlan-${PROJECT_VERSION}-win64)
  include(CPack)
  vorlan_source_release()
  return()
endif()

# Every package carries the copyright and the changelog in its documentation
# folder, as Debian's do; the tool's also the user's README and the sample.
set(VORLAN_PACKAGES vorlan libvorlan-demo0 libvorlan-demo-dev)
set(VORLAN_COMPONENTS tool library development)
set(CPACK_PACKAGE_FILE_NAME vorlan-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
vorlan_user_docs(${PROJECT_BINARY_DIR}/user-docs ${CMAKE_INSTALL_FULL_DOCDIR})
# The .tar.gz unpacks anywhere: its manual page and README name the paths
# inside the folder it unpacks into, as seen from where it was unpacked.
set(VORLAN_RELOCATABLE_DOCS ${PROJECT_BINARY_DIR}/user-docs-relocatable)
vorlan_user_docs(${VORLAN_RELOCATABLE_DOCS} ${CPACK_PACKAGE_FILE_NAME}/${CMAKE_INSTALL_DOCDIR})
foreach(package component IN ZIP_LISTS VORLAN_PACKAGES VORLAN_COMPONENTS)
  install(FILES ${PROJECT_BINARY_DIR}/user-docs/copyright ${PROJECT_BINARY_DIR}/user-docs/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

install(TARGETS vorlan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/user-docs/vorlan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/user-docs/README.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
install(FILES examples/marathon.dem DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tool)
# CPack installs each generator's files under a folder of that generator's
# name; the .tar.gz's install, into the archive's own folder, takes the
# relocatable manual page and README.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/[^/]+/TGZ/\")
    file(COPY_FILE ${VORLAN_RELOCATABLE_DOCS}/vorlan.1.gz
         \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/vorlan.1.gz)
    file(COPY_FILE ${VORLAN_RELOCATABLE_DOCS}/README.md.gz \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/README.md.gz)
  endif()" COMPONENT tool)

# The library: find_package(vorlan) gives vorlan::demo (shared) and
# vorlan::demo_static; pkg-config --cflags --libs vorlan-demo the shared one.
set(VORLAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorlan)
install(TARGETS demo_shared EXPORT vorlan-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS demo EXPORT vorlan-targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES src/demo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlan COMPONENT development)
install(EXPORT vorlan-targets NAMESPACE vorlan:: DESTINATION ${VORLAN_CMAKE_DIR} COMPONENT development)
include(CMakePackageConfigHelpers)
# 0.x versions promise nothing across minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlan-config-version.cmake COMPATIBILITY SameMinorVersion)
file(WRITE ${PROJECT_BINARY_DIR}/vorlan-config.cmake "include(\"\${CMAKE_CURRENT_LIST_DIR}/vorlan-targets.cmake\")\n")
install(FILES ${PROJECT_BINARY_DIR}/vorlan-config.cmake ${PROJECT_BINARY_DIR}/vorlan-config-version.cmake
        DESTINATION ${VORLAN_CMAKE_DIR} COMPONENT development)
# The pkg-config file finds the prefix from its own folder, so that an
# unpacked .tar.gz serves as well as an install.
set(VORLAN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VORLAN_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${VORLAN_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VORLAN_PC_TO_PREFIX "${VORLAN_PC_TO_PREFIX}")
configure_file(cmake/vorlan-demo.pc.in vorlan-demo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlan-demo.pc DESTINATION ${VORLAN_PC_DIR} COMPONENT development)

# A .tar.gz of everything to unpack anywhere, and a Debian package per
# component, whose dependencies dpkg-shlibdeps (Debian: dpkg-dev) reads from
# the programs and libraries themselves; lintian accepts them.
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_COMPONENTS_ALL ${VORLAN_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE vorlan)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vorlan)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# Each package's description is its synopsis line and the text below it (the
# project's summary left out of them: see cpack_options.cmake.in).
set(CPACK_COMPONENT_TOOL_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvorlan-demo0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The shared library's shlibs file; its SONAME changes with its ABI.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_ldconfig_trigger.cmake)
string(JOIN "\n" CPACK_COMPONENT_LIBRARY_DESCRIPTION
     "demo file library of vorlan"
     "Reads recorded game demos of protocols 15, 666, 999, 3503 and 3504 into"
     "plain linked records of blocks and messages, and writes them back byte"
     "for byte."
     "This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorlan-demo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvorlan-demo0 (= ${PROJECT_VERSION})")
string(JOIN "\n" CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
     "demo file library of vorlan - development files"
     "Reads recorded game demos of protocols 15, 666, 999, 3503 and 3504 into"
     "plain linked records of blocks and messages, and writes them back byte"
     "for byte."
     "This package holds the header <vorlan/demo.h>, the static library, the"
     "CMake package (find_package(vorlan): vorlan::demo, vorlan::demo_static)"
     "and the pkg-config file vorlan-demo.pc.")
# In the packages, the programs and libraries as Debian's tools leave them:
# no .comment section (the compilers' names), the static library without
# its debugging sections (CPack strips the program and the shared library).
# Only where CPack installs, so that an install of one's own keeps them.
find_program(VORLAN_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
foreach(component IN LISTS VORLAN_COMPONENTS)
  if(NOT VORLAN_OBJCOPY)
    break()
  endif()
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    if(root MATCHES \"/_CPack_Packages/\")
      foreach(file bin/vorlan ${CMAKE_INSTALL_LIBDIR}/libvorlan-demo.so.${PROJECT_VERSION})
        if(EXISTS \${root}/\${file})
          execute_process(COMMAND ${VORLAN_OBJCOPY} --remove-section=.comment \${root}/\${file} COMMAND_ERROR_IS_FATAL ANY)
        endif()
      endforeach()
      if(EXISTS \${root}/${CMAKE_INSTALL_LIBDIR}/libvorlan-demo.a)
        execute_process(COMMAND ${VORLAN_OBJCOPY} --strip-debug --remove-section=.comment
                                \${root}/${CMAKE_INSTALL_LIBDIR}/libvorlan-demo.a COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endif()" COMPONENT ${component})
endforeach()

# A Debian package installs under /usr, and the manual page names the
# documentation folder of the prefix the build was configured for.
configure_file(cmake/cpack_options.cmake.in cpack_options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_options.cmake)
include(CPack)
vorlan_source_release()
