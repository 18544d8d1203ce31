# Installation and the Debian package.
#
#   cmake --install build --prefix /some/where     bin/, share/man/man1/, share/doc/k2term/,
#                                                   lib/systemd/system/, etc/default/
#   cd build && cpack -G DEB                        k2term_<version>_<arch>.deb, for /usr
#
# The manual pages are installed gzipped, as Debian keeps them, when gzip is there. The
# installed k2term.1 names the default device this build was configured with.

include(GNUInstallDirs)

# The package's maintainer, named here once: the package's Maintainer field, the changelog's
# trailer and the copyright file's contact all take it from this.
set(K2TERM_MAINTAINER "k2term developers <k2term@example.org>" CACHE STRING
    "Maintainer of the Debian package, as Name <address>")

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

# The operator's documents are the manual pages. The README is the developer's, with its
# ./build/ paths, and stays in the source tree.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${K2TERM_DOC_DIR})

# The copyright file in Debian's machine-readable form, its licence text taken from LICENSE:
# the MIT licence, which Debian calls Expat.
set(license_file ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${license_file})
file(STRINGS ${license_file} license_lines)
set(license_holder "")
set(license_text "")
set(in_text OFF)
foreach(line IN LISTS license_lines)
  if(NOT license_holder AND line MATCHES "^Copyright \\(c\\) (.+)$")
    set(license_holder "${CMAKE_MATCH_1}")
    set(in_text ON)
  elseif(in_text AND (license_text OR NOT line STREQUAL ""))
    if(line STREQUAL "")
      string(APPEND license_text " .\n")
    else()
      string(APPEND license_text " ${line}\n")
    endif()
  endif()
endforeach()
if(NOT license_holder OR NOT license_text)
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line followed by the licence")
endif()
set(K2TERM_COPYRIGHT ${CMAKE_BINARY_DIR}/packaging/copyright)
file(CONFIGURE OUTPUT ${K2TERM_COPYRIGHT} CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${K2TERM_MAINTAINER}

Files: *
Copyright: ${license_holder}
License: Expat
${license_text}")
install(FILES ${K2TERM_COPYRIGHT} DESTINATION ${K2TERM_DOC_DIR})

# The changelog, in Debian's form; its newest entry must be this version's.
set(changelog_source ${PROJECT_SOURCE_DIR}/packaging/changelog)
set(K2TERM_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(${changelog_source} ${K2TERM_CHANGELOG} @ONLY)
file(STRINGS ${changelog_source} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog starts '${changelog_top}': write an entry for "
                  "${PROJECT_VERSION} before packaging it")
endif()
if(K2TERM_GZIP)
  add_custom_command(OUTPUT ${K2TERM_CHANGELOG}.gz
    COMMAND ${K2TERM_GZIP} -9 -n -c ${K2TERM_CHANGELOG} > ${K2TERM_CHANGELOG}.gz
    DEPENDS ${K2TERM_CHANGELOG}
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(k2term_changelog ALL DEPENDS ${K2TERM_CHANGELOG}.gz)
  install(FILES ${K2TERM_CHANGELOG}.gz DESTINATION ${K2TERM_DOC_DIR})
else()
  install(FILES ${K2TERM_CHANGELOG} DESTINATION ${K2TERM_DOC_DIR})
endif()

# ---- The service -------------------------------------------------------------------------

# The unit template and its options file. The unit names the installed k2term and the options
# file by their full paths, so both are laid out at install time, from the prefix installed
# to: cpack installs to /usr, `cmake --install --prefix` anywhere. Under /usr the options go
# in /etc, as GNUInstallDirs has it; elsewhere in PREFIX/etc. systemd reads units from
# /usr/lib/systemd/system and /usr/local/lib/systemd/system alike.
install(CODE "set(K2TERM_UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/packaging/k2term@.service.in\")
  set(K2TERM_DEFAULTS_SOURCE \"${PROJECT_SOURCE_DIR}/packaging/k2term.default\")
  set(K2TERM_UNIT_COPY \"${CMAKE_BINARY_DIR}/packaging/k2term@.service\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(k2term_etc /etc)
  else()
    set(k2term_etc "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  set(K2TERM_BINARY "${CMAKE_INSTALL_PREFIX}/bin/k2term")
  set(K2TERM_DEFAULTS "${k2term_etc}/default/k2term")
  configure_file("${K2TERM_UNIT_SOURCE}" "${K2TERM_UNIT_COPY}" @ONLY)
  file(INSTALL "${K2TERM_UNIT_COPY}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL "${K2TERM_DEFAULTS_SOURCE}" DESTINATION "${k2term_etc}/default"
       RENAME k2term PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])

# ---- Debian package ------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "k2term developers")
set(CPACK_PACKAGE_CONTACT "${K2TERM_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${K2TERM_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with the prefix itself, /usr, under a staging DESTDIR, so that the service's
# files are laid out for /usr and /etc (see The service above).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# /etc/default/k2term is the operator's, kept across upgrades; the scripts have systemd read
# the unit, and stop the instances when the package is removed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the long text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "k2term runs a K2 transceiver over a serial line from a text
terminal. Single keys tune VFO A, change the band, the mode and the
filter, read the S meter and show the VFO frequencies; the radio's own
reports appear as plain status lines. The terminal is always given back
as it was found.
.
With --listen it serves the rig-control network protocol to loggers and
digital-mode programs, and with --keyer CW from contest loggers through
the radio's keyer. The unit k2term@DEVICE.service runs it as the
station's always-on service, with nobody at a terminal.
.
k2sim, a simulated K2 on a pseudo-terminal, is included for trying
k2term without a radio.")

include(CPack)
