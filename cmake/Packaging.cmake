# Install rules and the Debian package (cpack -G DEB). Layout: cmake/InstallLayout.cmake.
#
# Components: "agent" (package ovra-network-test: zova, ovra-run, ovra-reflector, units,
# desktop entries) and "tools" (package ovra-network-test-tools: the local cloud simulator,
# a development and lab aid).

set(_pkg ${OVRA_PACKAGE_NAME})
set(_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(_generated ${CMAKE_BINARY_DIR}/packaging)
set(OVRA_PACKAGE_CONTACT "Ovra Network Test packaging <packages@${OVRA_ORGANISATION_DOMAIN}>")

# --- programs
install(TARGETS zova RUNTIME DESTINATION ${OVRA_INSTALL_APPDIR} COMPONENT agent)
install(TARGETS ovra-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
if(TARGET ovra-reflector)
    install(TARGETS ovra-reflector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
endif()
install(TARGETS ovra-cloudsim RUNTIME DESTINATION ${OVRA_INSTALL_APPDIR} COMPONENT tools)

# zova on the PATH is a link: the agent resolves lang/ and autoupdater/ from the real file.
file(RELATIVE_PATH _link_target /${CMAKE_INSTALL_BINDIR} /${OVRA_INSTALL_APPDIR}/zova)
file(MAKE_DIRECTORY ${_generated}/bin)
file(CREATE_LINK ${_link_target} ${_generated}/bin/zova SYMBOLIC)
install(FILES ${_generated}/bin/zova DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)

# --- systemd units, reflector settings and the autostart entry name absolute paths or /etc:
# they are made at install time, for the prefix actually installed to.
set(OVRA_PACKAGING_DIR ${_packaging})
configure_file(${_packaging}/install-system-files.cmake.in ${_generated}/install-system-files.cmake @ONLY)
install(SCRIPT ${_generated}/install-system-files.cmake COMPONENT agent)

# --- desktop entry, icons, manual pages
install(FILES ${_packaging}/${_pkg}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT agent)
# Every file under packaging/icons/hicolor/SIZE/apps/ goes to the same place in the theme, so
# the window's artwork replaces the placeholder by dropping files there.
file(GLOB_RECURSE _icons CONFIGURE_DEPENDS RELATIVE ${_packaging}/icons/hicolor
     ${_packaging}/icons/hicolor/*/apps/*)
foreach(icon ${_icons})
    get_filename_component(_dir ${icon} DIRECTORY)
    install(FILES ${_packaging}/icons/hicolor/${icon}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_dir} COMPONENT agent)
endforeach()

find_program(OVRA_GZIP gzip)
foreach(page zova ovra-run ovra-reflector)
    if(OVRA_GZIP)
        execute_process(COMMAND ${OVRA_GZIP} -9n -c ${_packaging}/man/${page}.1
                        OUTPUT_FILE ${_generated}/${page}.1.gz)
        install(FILES ${_generated}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)
    else()
        install(FILES ${_packaging}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)
    endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_packaging}/man/zova.1 ${_packaging}/man/ovra-run.1 ${_packaging}/man/ovra-reflector.1)

# --- what this build points at, shipped with the package and shown by the package build
set(OVRA_DEPLOYMENT_SUMMARY
    "lab=${OVRA_LAB}; api=${OVRA_CLOUD_API_ROOT}; killswitch=${OVRA_KILLSWITCH_ROOT}; web=${OVRA_PUBLIC_WEB_ROOT}; provider=${OVRA_PROVIDER_DOMAIN}; registration=${OVRA_PROVIDER_REGISTRATION_DOMAIN}; netinfo-reference=${OVRA_NETINFO_REFERENCE_HOST}; organisation=${OVRA_ORGANISATION_DOMAIN}")
file(WRITE ${_generated}/deployment.txt
"Deployment values this package was built with (cmake/Deployment.cmake):
OVRA_LAB=${OVRA_LAB}
OVRA_CLOUD_API_ROOT=${OVRA_CLOUD_API_ROOT}
OVRA_KILLSWITCH_ROOT=${OVRA_KILLSWITCH_ROOT}
OVRA_PUBLIC_WEB_ROOT=${OVRA_PUBLIC_WEB_ROOT}
OVRA_PROVIDER_DOMAIN=${OVRA_PROVIDER_DOMAIN}
OVRA_PROVIDER_REGISTRATION_DOMAIN=${OVRA_PROVIDER_REGISTRATION_DOMAIN}
OVRA_NETINFO_REFERENCE_HOST=${OVRA_NETINFO_REFERENCE_HOST}
OVRA_ORGANISATION_DOMAIN=${OVRA_ORGANISATION_DOMAIN}
")

# --- Debian documentation: copyright and changelog in each package's doc directory
configure_file(${_packaging}/debian/changelog.in ${_generated}/changelog @ONLY)
if(OVRA_GZIP)
    execute_process(COMMAND ${OVRA_GZIP} -9n -c ${_generated}/changelog OUTPUT_FILE ${_generated}/changelog.gz)
endif()
foreach(component agent tools)
    if(component STREQUAL "agent")
        set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/${_pkg})
    else()
        set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/${_pkg}-${component})
    endif()
    install(FILES ${_packaging}/debian/copyright ${_generated}/changelog.gz
            DESTINATION ${_docdir} COMPONENT ${component})
    install(FILES ${_generated}/deployment.txt DESTINATION ${_docdir} COMPONENT ${component})
endforeach()

foreach(script postinst prerm postrm)
    configure_file(${_packaging}/debian/${script}.in ${_generated}/debian/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
endforeach()
# Files under /etc are the administrator's once installed (the package installs to /usr).
file(WRITE ${_generated}/debian/conffiles "/etc/default/ovra-reflector\n/etc/xdg/autostart/${_pkg}.desktop\n")

# --- CPack
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${_pkg})
set(CPACK_PACKAGE_VENDOR "CalvexInc")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${OVRA_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL agent tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps turns the programs' library needs into the Qt 5 runtime package dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ${_pkg})
# ca-certificates: the cloud is reached over HTTPS and trusted through the system's authorities.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "adduser, ca-certificates")
# xdg-open: the window opens the prequalification report in the desktop's browser through it.
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "hicolor-icon-theme, xdg-utils")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${_generated}/debian/postinst ${_generated}/debian/prerm ${_generated}/debian/postrm
    ${_generated}/debian/conffiles)
set(CPACK_COMPONENT_AGENT_DESCRIPTION "network quality test agent
Ovra Network Test identifies this computer to a cloud service by a random
system test code and runs the network measurements the service asks for:
ICMP ping, traceroute, UDP ping, DNS, NAT binding, SIP ALG, UDP stream,
bandwidth, reverse traceroute, TCP connect and local network information.
It runs as a window with a tray icon (started at desktop login) or headless
as the ovra-network-test systemd service, which is installed but not enabled.
Cloud API of this build: ${OVRA_CLOUD_API_ROOT}
Kill-switch host of this build: ${OVRA_KILLSWITCH_ROOT}")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${_pkg}-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Ovra Network Test local cloud simulator
ovra-cloudsim is a local stand-in for the Ovra Network Test cloud service,
for development, tests and lab set-ups. It is installed as
/usr/${OVRA_INSTALL_APPDIR}/ovra-cloudsim.")

configure_file(${_packaging}/announce-deployment.cmake.in ${_generated}/announce-deployment.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${_generated}/announce-deployment.cmake)
message(STATUS "Ovra package: ${_pkg} ${PROJECT_VERSION} built with ${OVRA_DEPLOYMENT_SUMMARY}")
include(CPack)
