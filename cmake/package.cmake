# The Debian package (cpack -G DEB, or the "deb" target). The program is installed read-only
# under /usr/lib/dorvik-kestrum; the launcher /usr/bin/dorvik-kestrum copies it into the
# user's ~/.local/share/dorvik-kestrum and starts it there (packaging/dorvik-kestrum). The
# menu entry and the autostart entry both run the launcher. Nothing of the package touches the
# user's folder, so removing it leaves that folder alone.
set(PKG_SRC ${PROJECT_SOURCE_DIR}/packaging)
set(PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
set(PKG_NAME dorvik-kestrum)

# The program keeps its debug information: fault stack traces name files and lines.
install(TARGETS dorvikkestrum RUNTIME DESTINATION usr/lib/${PKG_NAME}
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${PKG_SRC}/dorvik-kestrum DESTINATION usr/bin)
install(FILES ${PKG_SRC}/dorvik-kestrum.desktop DESTINATION usr/share/applications)
install(FILES ${PKG_SRC}/dorvik-kestrum-autostart.desktop DESTINATION etc/xdg/autostart
  RENAME ${PKG_NAME}.desktop)
install(FILES ${CMAKE_BINARY_DIR}/console-out/favicon.png DESTINATION usr/share/pixmaps
  RENAME ${PKG_NAME}.png)
install(FILES ${PKG_SRC}/copyright DESTINATION usr/share/doc/${PKG_NAME})
# The program keeps its debug information on purpose (see above); lintian is told so.
install(FILES ${PKG_SRC}/lintian-overrides DESTINATION usr/share/lintian/overrides
  RENAME ${PKG_NAME})

# Debian wants the changelog compressed without a time stamp.
configure_file(${PKG_SRC}/changelog ${PKG_OUT}/changelog @ONLY)
add_custom_command(OUTPUT ${PKG_OUT}/changelog.gz
  COMMAND gzip -9nf -k ${PKG_OUT}/changelog
  DEPENDS ${PKG_OUT}/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PKG_OUT}/changelog.gz)
install(FILES ${PKG_OUT}/changelog.gz DESTINATION usr/share/doc/${PKG_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PKG_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Dorvik maintainers <dorvik@clinic.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Dorvik maintainers <dorvik@clinic.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray supervisor for a clinic's Kestrum servers")
# CPack indents each line of the long description by one blank itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Dorvik watches the clinic's production Kestrum server and its two first-aid
servers, keeps them ready and guides the staff through switching over and
back through a local browser console on 127.0.0.1:8800.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, podman")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PKG_SRC}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

# `ninja deb` builds the package into build/package/.
add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  DEPENDS dorvikkestrum package_changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
