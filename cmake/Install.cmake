# Installation. On a Mac the updater runs as root, so it lies where only root can write: every
# folder from / down to the program is owned by root and writable by root alone on a stock
# macOS. Not /usr/local or /opt/homebrew: Homebrew makes them the installing user's, and that
# user could then replace the program root runs. The launchd job, the package's postinstall and
# the uninstall command are made from these names, so they cannot drift apart.
include(GNUInstallDirs)

set(VEXMO_LAUNCHD_LABEL com.vexmo.updater)
set(VEXMO_PROGRAM_DIR "/Library/Application Support/Vexmo/bin")
set(VEXMO_PROGRAM "${VEXMO_PROGRAM_DIR}/vexmo-updater")
set(VEXMO_UNINSTALL "${VEXMO_PROGRAM_DIR}/vexmo-updater-uninstall")
set(VEXMO_LAUNCHD_DIR "/Library/LaunchDaemons")
set(VEXMO_LAUNCHD_PLIST "${VEXMO_LAUNCHD_DIR}/${VEXMO_LAUNCHD_LABEL}.plist")
# The updater's own work folder (lock and staging); the log folder is left on uninstalling.
set(VEXMO_WORK_DIR "/Library/Application Support/Vexmo/Updater")

set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(SCRIPT_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
configure_file(${PACKAGING_DIR}/com.vexmo.updater.plist.in
               ${PACKAGING_OUT}/${VEXMO_LAUNCHD_LABEL}.plist @ONLY)
configure_file(${PACKAGING_DIR}/vexmo-updater-uninstall.in
               ${PACKAGING_OUT}/vexmo-updater-uninstall @ONLY FILE_PERMISSIONS ${SCRIPT_PERMISSIONS})
# The package refuses a Mac older than the one the program is built for.
set(VEXMO_MACOS_MINIMUM "${CMAKE_OSX_DEPLOYMENT_TARGET}")
if(NOT VEXMO_MACOS_MINIMUM MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET \"${VEXMO_MACOS_MINIMUM}\" is no macOS version: "
                      "the installer package would name no lowest macOS")
endif()
configure_file(${PACKAGING_DIR}/distribution.xml.in ${PACKAGING_OUT}/distribution.xml @ONLY)
configure_file(${PACKAGING_DIR}/postinstall.in
               ${PACKAGING_OUT}/pkg-scripts/postinstall @ONLY FILE_PERMISSIONS ${SCRIPT_PERMISSIONS})

# Folders are made 0755 whatever the installing user's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${SCRIPT_PERMISSIONS})

# The component "updater" is what the installer package holds. It is the default on a Mac and,
# elsewhere, installed only when asked for (scripts/pkg-layout does, to check the package).
if(APPLE)
  set(updater_only)
else()
  set(updater_only EXCLUDE_FROM_ALL)
endif()
install(TARGETS vexmo-updater RUNTIME DESTINATION ${VEXMO_PROGRAM_DIR}
        COMPONENT updater ${updater_only})
install(PROGRAMS ${PACKAGING_OUT}/vexmo-updater-uninstall DESTINATION ${VEXMO_PROGRAM_DIR}
        COMPONENT updater ${updater_only})
install(FILES ${PACKAGING_OUT}/${VEXMO_LAUNCHD_LABEL}.plist DESTINATION ${VEXMO_LAUNCHD_DIR}
        COMPONENT updater ${updater_only})

# Elsewhere (a Linux build for trying the updater out) the programs go under the prefix, and the
# launchd job along as a file to read.
if(NOT APPLE)
  install(TARGETS vexmo-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PACKAGING_OUT}/${VEXMO_LAUNCHD_LABEL}.plist
          DESTINATION ${CMAKE_INSTALL_DATADIR}/vexmo-updater)
endif()
install(FILES ${PACKAGING_DIR}/vexmo-updater.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
if(TARGET vexmo-release)
  install(TARGETS vexmo-release RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PACKAGING_DIR}/vexmo-release.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
