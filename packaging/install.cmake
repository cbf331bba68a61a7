# What `cmake --install` puts under the prefix, and the Debian package CPack makes of it.
#
#   bin/kelmora                                         the program
#   share/kelmora/kelmora.html                          the help page (found from bin/, see helpFile())
#   share/applications/<id>.desktop                     the desktop entry
#   share/metainfo/<id>.metainfo.xml                    the AppStream description
#   share/icons/hicolor/{16x16,32x32,48x48,256x256}/apps/<id>.png, scalable/apps/<id>.svg
#   share/man/man1/kelmora.1.gz, share/man/ja/man1/kelmora.1.gz   the manual page, English and Japanese
#   share/doc/kelmora/copyright, changelog.gz           the licence (machine-readable) and the changes
#   share/lintian/overrides/kelmora                     why the help page is where it is
#
# The help page does not go under share/doc: Debian allows that folder to be left out of an
# install, and the program needs the page to work.

install(TARGETS kelmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/resources/kelmora.html DESTINATION ${KELMORA_HELP_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/resources/${KELMORA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/${KELMORA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 32 48 256)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icon${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${KELMORA_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${KELMORA_APP_ID}.svg)

# The manual pages and the changelog are compressed as Debian wants them: gzip -9 without a name or
# a time in the header, so the same text gives the same bytes. Made at configure time; an edit of
# either source configures again.
set(kelmora_packaging_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${kelmora_packaging_out}/ja)
foreach(pair "kelmora.1;kelmora.1.gz" "kelmora.ja.1;ja/kelmora.1.gz" "changelog;changelog.gz")
  list(GET pair 0 source)
  list(GET pair 1 target)
  execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/${source}
                  OUTPUT_FILE ${kelmora_packaging_out}/${target} COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source})
endforeach()
install(FILES ${kelmora_packaging_out}/kelmora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kelmora_packaging_out}/ja/kelmora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${kelmora_packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kelmora)

# The Debian package: `cpack -G DEB` in the build folder makes kelmora_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelmora developers")
set(CPACK_PACKAGE_CONTACT "Kelmora developers <kelmora-developers@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small chat program for a local network")
# The long description, one line of the control file per line here.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "One running copy is the hub: it listens on a TCP port, keeps the conversation"
  "in its window and passes every line on to everyone connected. The other copies"
  "join it by its IPv4 address. There is no server to install and no account to"
  "create. The window is in Japanese; texts travel as Shift_JIS (code page 932).")
set(CPACK_STRIP_FILES ON)
# CPack's strip keeps the compiler's .comment and .note sections; strip.cmake removes them too.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/strip.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Qt libraries and the C++ runtime come from dpkg-shlibdeps. The program also needs Qt's
# platform plugins (xcb; wayland for a native Wayland window), which no library links to, Qt's own
# texts in Japanese (the translations) and a font with Japanese glyphs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-wayland, qt6-translations-l10n, fonts-noto-cjk | fonts-ipafont-gothic | fonts-vlgothic")
# Japanese input: Qt's own ibus front end comes with libqt6gui6; fcitx5 needs its Qt 6 module.
# The help page opens in the desktop's browser through xdg-open. FreeFont draws the mark that
# stands for a received zero byte (U+2400), which the CJK fonts lack. Hubs are found on the LAN
# through avahi-daemon (DNS-SD); without it addresses are typed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fcitx5-frontend-qt6, xdg-utils, fonts-freefont-ttf, avahi-daemon")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "fcitx5-mozc | ibus-mozc")
include(CPack)
