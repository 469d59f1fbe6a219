# Installation and the Debian package (cmake --build build --target package, or cpack -G DEB).
#
# The programs and their catalogs stay together in lib/mailvane, as in the build tree, so the
# tray program finds its "locale" folder beside its executable; bin/ holds relative links to
# them (the program resolves the link to its real place).

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(PKG_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PKG_BUILD_DIR ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS mailvane vaneproxy RUNTIME DESTINATION lib/mailvane)
install(DIRECTORY ${CMAKE_BINARY_DIR}/locale DESTINATION lib/mailvane)

file(MAKE_DIRECTORY ${PKG_BUILD_DIR})
foreach(program mailvane vaneproxy)
  file(CREATE_LINK ../lib/mailvane/${program} ${PKG_BUILD_DIR}/${program} SYMBOLIC)
  install(FILES ${PKG_BUILD_DIR}/${program} DESTINATION bin)
endforeach()
install(PROGRAMS ${PKG_DIR}/mailvane-autostart DESTINATION bin)

install(FILES ${PKG_DIR}/mailvane.desktop DESTINATION share/applications)
install(FILES ${PKG_DIR}/mailvane-autostart.desktop DESTINATION share/mailvane/autostart
        RENAME mailvane.desktop)
install(FILES ${PROJECT_SOURCE_DIR}/data/mailvane.png DESTINATION share/icons/hicolor/48x48/apps)
install(FILES ${PROJECT_SOURCE_DIR}/data/mailvane.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${PKG_DIR}/vaneproxy.service DESTINATION lib/systemd/user)

# Debian wants the changelog and manual pages compressed reproducibly.
add_custom_command(OUTPUT ${PKG_BUILD_DIR}/changelog.gz
  COMMAND gzip -9nc ${PKG_DIR}/changelog > ${PKG_BUILD_DIR}/changelog.gz
  DEPENDS ${PKG_DIR}/changelog)
set(PKG_DOCS ${PKG_BUILD_DIR}/changelog.gz)
foreach(page mailvane.1 vaneproxy.1 mailvane-autostart.1)
  add_custom_command(OUTPUT ${PKG_BUILD_DIR}/${page}.gz
    COMMAND gzip -9nc ${PKG_DIR}/man/${page} > ${PKG_BUILD_DIR}/${page}.gz
    DEPENDS ${PKG_DIR}/man/${page})
  install(FILES ${PKG_BUILD_DIR}/${page}.gz DESTINATION share/man/man1)
  list(APPEND PKG_DOCS ${PKG_BUILD_DIR}/${page}.gz)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${PKG_DOCS})
install(FILES ${PKG_DIR}/copyright ${PKG_BUILD_DIR}/changelog.gz DESTINATION share/doc/mailvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mailvane)
set(CPACK_PACKAGE_VENDOR "the Mailvane developers")
set(CPACK_PACKAGE_CONTACT "the Mailvane developers <mailvane@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${MAILVANE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The browser for the sign-in is opened with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "OAuth 2.0 login proxy for IMAP, POP3 and SMTP mail clients
Mailvane lets a mail client that only knows password logins use a mail
account whose provider demands OAuth 2.0. It runs an IMAP, a POP3 and an
SMTP proxy on 127.0.0.1 that log in at the provider with SASL XOAUTH2, and guards
outgoing mail with a block list, a recipient limit and a countdown in which
a message can be cancelled.

The package holds the tray program (mailvane) and the headless proxy
(vaneproxy) with a systemd user unit.")
include(CPack)
