# Deployment values: the one place where the hosts this build talks to are chosen.
# Defaults use reserved .example names. -DOVRA_LAB=ON points every host at loopback over
# plain HTTP, for the tests and the demo; the companion servers listen there.
option(OVRA_LAB "Point every cloud host at loopback (tests and demo)" OFF)

set(OVRA_LAB_HTTP_PORT 18080 CACHE STRING "Loopback port of the local cloud simulator in the lab build")

if(OVRA_LAB)
    set(_cloud "http://127.0.0.1:${OVRA_LAB_HTTP_PORT}/")
    set(_default_web "${_cloud}")
    set(_default_killswitch "${_cloud}")
    set(_default_provider "provider.lab.example")
    set(_default_registration "sip.provider.lab.example")
    set(_default_reference "198.18.255.254")
else()
    set(_cloud "https://api.ovra.example/")
    set(_default_web "https://www.ovra.example/")
    set(_default_killswitch "https://static.ovra.example/")
    set(_default_provider "provider.ovra.example")
    set(_default_registration "sip.provider.ovra.example")
    set(_default_reference "ping.ovra.example")
endif()

# Each root is scheme://host[:port]/ ; the agent appends its fixed paths.
set(OVRA_CLOUD_API_ROOT "${_cloud}" CACHE STRING "Cloud API host (Client API, result ingester, mapping, prequalification)")
set(OVRA_KILLSWITCH_ROOT "${_default_killswitch}" CACHE STRING "Static file host that serves the kill-switch files")
set(OVRA_PUBLIC_WEB_ROOT "${_default_web}" CACHE STRING "Public web host (prequalification results page)")
set(OVRA_PROVIDER_DOMAIN "${_default_provider}" CACHE STRING "Service provider's own domain (DNS A look-up, SIP From)")
set(OVRA_PROVIDER_REGISTRATION_DOMAIN "${_default_registration}" CACHE STRING "Provider's SIP registration domain (DNS SRV look-up)")
set(OVRA_NETINFO_REFERENCE_HOST "${_default_reference}" CACHE STRING "Host whose route tells the network information test the gateway")
set(OVRA_REBRANDING_ANNOUNCEMENT_URL "${_default_web}blog/zuno-view-is-now-ovra-network-test/" CACHE STRING "Web page that announces the new product name (rebranding notice link)")
set(OVRA_ORGANISATION_DOMAIN "ovra.example" CACHE STRING "Organisation domain of the application identity")

set(OVRA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/deployment_values.h.in ${OVRA_GENERATED_DIR}/deployment_values.h @ONLY)
message(STATUS "Ovra deployment: lab=${OVRA_LAB} api=${OVRA_CLOUD_API_ROOT} killswitch=${OVRA_KILLSWITCH_ROOT}")
