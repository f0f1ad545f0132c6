# What `cmake --install` puts down, and the Debian package made of it.
include(GNUInstallDirs)

foreach(page tavmon tavsim tavmon-plot)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.1.in ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(TARGETS tavmon tavsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/tavmon-plot DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavmon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator's console of a TAV small-hydro plant controller")
set(CPACK_PACKAGE_DESCRIPTION "TAVMON shows a TAV plant controller's state on one text screen and lets \
the operator change its settings, over a serial device or a TCP or RFC 2217 serial server. \
Includes tavsim, a simulated controller.")
set(CPACK_PACKAGE_CONTACT "TAVMON maintainers <tavmon@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The libraries the programs link (ncurses, libc, libstdc++), as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "man-db, ser2net, gnuplot-nox, prometheus")
include(CPack)
