# Install rules of the device package (component "device", scripts/package.sh): the
# controller, the page images in its working directory, the links to the two device
# fonts where it opens them, the systemd unit and the package's documents. Paths are
# those of the device; install with --prefix /usr into a staging DESTDIR.
include(GNUInstallDirs)
install(TARGETS tarvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT device)
# The controller opens the full-screen pages in its working directory (the unit's
# WorkingDirectory).
install(FILES ${TARVIK_PAGE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvik COMPONENT device)
# The device opens its PT Sans faces as /opt/fonts/PTS55F_W.ttf and PTS75F_W.ttf; Debian
# ships the same faces in fonts-paratype under their plain names.
install(CODE [[
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/opt/fonts")
  file(CREATE_LINK /usr/share/fonts/truetype/paratype/PTS55F.ttf "$ENV{DESTDIR}/opt/fonts/PTS55F_W.ttf" SYMBOLIC)
  file(CREATE_LINK /usr/share/fonts/truetype/paratype/PTS75F.ttf "$ENV{DESTDIR}/opt/fonts/PTS75F_W.ttf" SYMBOLIC)
]] COMPONENT device)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarvik.service DESTINATION /lib/systemd/system COMPONENT device)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT device)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_SOURCE_DIR}/docs/device.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT device)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarvik COMPONENT device)
# What the controller runs and opens of its own: the capture mixer set-up, the CPU
# temperature probe (with their manual pages), the udev rules that name the
# transceiver's serial lines and the ALSA card order of the codec.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/bin/myamixer ${CMAKE_SOURCE_DIR}/packaging/bin/my_temp
        DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT device)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bin/myamixer.1 ${CMAKE_SOURCE_DIR}/packaging/bin/my_temp.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT device)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/udev/60-tarvik.rules DESTINATION /lib/udev/rules.d COMPONENT device)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/udev/tarvik-alsa.conf DESTINATION /lib/modprobe.d RENAME tarvik.conf
        COMPONENT device)
