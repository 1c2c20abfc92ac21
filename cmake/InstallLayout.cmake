# Where an installation puts things (GNUInstallDirs). The agent finds its translations
# ("lang/") and the updater ("autoupdater/") beside its own executable, so the real `zova`
# lives in a private directory under libexec; the command in the binary directory is a link.
include(GNUInstallDirs)

set(OVRA_PACKAGE_NAME ovra-network-test)
set(OVRA_INSTALL_APPDIR "${CMAKE_INSTALL_LIBEXECDIR}/${OVRA_PACKAGE_NAME}"
    CACHE STRING "Directory, relative to the prefix, that holds zova, lang/ and autoupdater/")
set(OVRA_SYSTEMD_UNITDIR "lib/systemd/system"
    CACHE STRING "systemd system unit directory, relative to the prefix")
set(OVRA_SERVICE_USER "_ovra" CACHE STRING "Unprivileged system user of the headless agent's service")

if(IS_ABSOLUTE "${OVRA_INSTALL_APPDIR}" OR IS_ABSOLUTE "${OVRA_SYSTEMD_UNITDIR}")
    message(FATAL_ERROR "OVRA_INSTALL_APPDIR and OVRA_SYSTEMD_UNITDIR are relative to the prefix")
endif()
