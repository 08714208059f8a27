# Installed files and the Debian packages (`make package`): drovelin (terminal commands and the
# browser page), drovelin-gui (the window program) and drovelin-relay (the relay server and its
# service). Depends come from dpkg-shlibdeps; binaries are stripped, their debug symbols go into
# -dbgsym packages.
include(GNUInstallDirs)
set(pkg ${CMAKE_SOURCE_DIR}/packaging)
set(gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${gen})

install(TARGETS drovelin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
if(TARGET drovelin-window)
  install(TARGETS drovelin-window RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
endif()
install(TARGETS drovelin-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)

# Man pages from their scdoc sources.
find_program(SCDOC scdoc)
if(SCDOC)
  set(man_pages)
  foreach(page drovelin.1 drovelin-relay.8)
    add_custom_command(
      OUTPUT ${gen}/${page}.gz
      COMMAND sh -c "${SCDOC} < ${CMAKE_SOURCE_DIR}/docs/man/${page}.scd | gzip -9n > ${gen}/${page}.gz"
      DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}.scd
      VERBATIM)
    list(APPEND man_pages ${gen}/${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${gen}/drovelin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
  install(FILES ${gen}/drovelin-relay.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
          COMPONENT relay)
endif()

# Icons: the SVG and PNG sizes drawn from it.
find_program(RSVG_CONVERT rsvg-convert)
install(FILES ${pkg}/desktop/drovelin.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
if(RSVG_CONVERT)
  set(icons)
  foreach(size 32 48 64 128 256)
    set(png ${gen}/icons/${size}x${size}/drovelin.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${pkg}/desktop/drovelin.svg -o ${png}
      DEPENDS ${pkg}/desktop/drovelin.svg
      VERBATIM)
    list(APPEND icons ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            COMPONENT gui)
  endforeach()
  add_custom_target(icons ALL DEPENDS ${icons})
endif()
install(FILES ${pkg}/desktop/drovelin.desktop ${pkg}/desktop/drovelin-send.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)

install(FILES ${pkg}/completion/drovelin.bash RENAME drovelin
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
install(FILES ${pkg}/completion/drovelin.bash RENAME drovelin-relay
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT relay)
install(FILES ${pkg}/completion/_drovelin
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT cli)

install(FILES ${pkg}/systemd/drovelin-relay.service DESTINATION /lib/systemd/system
        COMPONENT relay)
install(FILES ${pkg}/default/drovelin-relay DESTINATION /etc/default COMPONENT relay)

# Every package carries the copyright file and the changelog in its documentation folder.
configure_file(${pkg}/debian/changelog ${gen}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${gen}/changelog.Debian)
foreach(component_package cli:drovelin gui:drovelin-gui relay:drovelin-relay)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${pkg}/debian/copyright ${gen}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drovelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Drovelin developers <drovelin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send files, folders and texts between computers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL cli gui relay)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_CLI_PACKAGE_NAME drovelin)
set(CPACK_DEBIAN_GUI_PACKAGE_NAME drovelin-gui)
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME drovelin-relay)
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "drovelin (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GUI_PACKAGE_SUGGESTS "xterm | x-terminal-emulator")
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "send files, folders and texts between computers\n Sends and receives inside TLS, found on the local network by a pairing code, at a typed address or through a relay. This package holds the terminal commands and the page served to a local browser.")
set(CPACK_COMPONENT_GUI_DESCRIPTION
    "send files between computers - desktop window\n The Drovelin window (GTK and WebKitGTK), its menu entry and icons, and a \"Send with Drovelin\" entry for file managers.")
set(CPACK_COMPONENT_RELAY_DESCRIPTION
    "relay server for Drovelin\n Pairs two Drovelin programs that cannot reach each other and copies their encrypted bytes. Runs as a sandboxed systemd service and serves counters for monitoring.")
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    ${pkg}/debian/relay/conffiles ${pkg}/debian/relay/postinst ${pkg}/debian/relay/postrm)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
