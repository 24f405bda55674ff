# Installing the programs as a Linux program is installed, and the .deb of it.
#
# The programs go to bin/, the systemd user units (the reference server, the
# scheduled backup) to lib/systemd/user, the autostart entries of the idle
# monitor and the notifier to the system's XDG autostart folder, the manual
# page to share/man. Installed programs keep their program folder in each
# user's data folder (see platform/paths.cpp).
include(GNUInstallDirs)

foreach(program NimbalEClient OvProfBackupIdle NimbalNew NimbalELaunchDrive nimbal-server nimbal
                nimbal-debuglog)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(EXISTS ${PROJECT_SOURCE_DIR}/images)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/images/ DESTINATION ${CMAKE_INSTALL_DATADIR}/nimbal/images)
endif()

set(NIMBAL_INSTALL_FILES ${PROJECT_SOURCE_DIR}/tools/install)
set(NIMBAL_GENERATED_FILES ${PROJECT_BINARY_DIR}/install)
foreach(unit nimbal-server.service nimbal-backup.service)
  configure_file(${NIMBAL_INSTALL_FILES}/${unit}.in ${NIMBAL_GENERATED_FILES}/${unit} @ONLY)
  install(FILES ${NIMBAL_GENERATED_FILES}/${unit} DESTINATION lib/systemd/user)
endforeach()
install(FILES ${NIMBAL_INSTALL_FILES}/nimbal-backup.timer DESTINATION lib/systemd/user)

foreach(entry idle:OvProfBackupIdle notifier:NimbalNew)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 program)
  if(TARGET ${program})
    configure_file(${NIMBAL_INSTALL_FILES}/nimbal-${name}.desktop.in
                   ${NIMBAL_GENERATED_FILES}/nimbal-${name}.desktop @ONLY)
    install(FILES ${NIMBAL_GENERATED_FILES}/nimbal-${name}.desktop
            DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/tools/nimbal/nimbal.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# cpack -G DEB in the build folder makes the package; the programs inside
# run from the prefix the build was configured with (-DCMAKE_INSTALL_PREFIX=/usr
# for a package of the system).
set(CPACK_PACKAGE_NAME nimbal)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "Nimbal maintainers <maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Backup client, command-line front end and reference server")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
include(CPack)
