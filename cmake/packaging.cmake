# Installation and the Debian package.
#
#   cmake --install build --prefix /some/where     bin/, share/man/man1/, share/doc/k2term/
#   cd build && cpack -G DEB                        k2term_<version>_<arch>.deb, for /usr
#
# The manual pages are installed gzipped, as Debian keeps them, when gzip is there. The
# installed k2term.1 names the default device this build was configured with.

include(GNUInstallDirs)

set(K2TERM_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
set(K2TERM_MAN_DIR ${CMAKE_INSTALL_MANDIR}/man1)

install(TARGETS k2term RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The simulator goes along with the controller: it is how to try k2term without a radio.
if(TARGET k2sim)
  install(TARGETS k2sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- Manual pages ------------------------------------------------------------------------

# The default device is a build setting, so k2term.1 is copied with the configured one in
# place of /dev/ttyS0. Copies are rewritten only when their text changes, and editing a
# page reruns this step.
set(k2term_man_pages)
foreach(page k2term.1 k2sim.1)
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  if(NOT EXISTS ${source})
    continue()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  if(page STREQUAL "k2term.1" AND NOT SERIAL_PORT STREQUAL "/dev/ttyS0")
    string(REPLACE "/dev/ttyS0" "${SERIAL_PORT}" text "${text}")
  endif()
  set(copy ${CMAKE_BINARY_DIR}/man/${page})
  set(old "")
  if(EXISTS ${copy})
    file(READ ${copy} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${copy} "${text}")
  endif()
  list(APPEND k2term_man_pages ${copy})
endforeach()

find_program(K2TERM_GZIP gzip)
if(K2TERM_GZIP)
  set(compressed)
  foreach(copy IN LISTS k2term_man_pages)
    # -n leaves the name and time out of the header, so the same page gives the same bytes.
    add_custom_command(OUTPUT ${copy}.gz
      COMMAND ${K2TERM_GZIP} -9 -n -c ${copy} > ${copy}.gz
      DEPENDS ${copy}
      COMMENT "Compressing manual page ${copy}"
      VERBATIM)
    list(APPEND compressed ${copy}.gz)
  endforeach()
  add_custom_target(k2term_man ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${K2TERM_MAN_DIR})
else()
  install(FILES ${k2term_man_pages} DESTINATION ${K2TERM_MAN_DIR})
endif()

# ---- Documents -----------------------------------------------------------------------------

# OPTIONAL: a tree without README.md still installs; one that gains it later installs it
# without a new configure.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${K2TERM_DOC_DIR} OPTIONAL)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${K2TERM_DOC_DIR})

# ---- Debian package ------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "k2term developers")
set(CPACK_PACKAGE_CONTACT "k2term developers <k2term@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the long text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "k2term runs a K2 transceiver over a serial line from a text
terminal. Single keys tune VFO A, change the band, the mode and the
filter, read the S meter and show the VFO frequencies; the radio's own
reports appear as plain status lines. The terminal is always given back
as it was found.
.
k2sim, a simulated K2 on a pseudo-terminal, is included for trying
k2term without a radio.")

include(CPack)
