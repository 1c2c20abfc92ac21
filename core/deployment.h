#pragma once

#include "deployment_values.h"

// Hosts and names chosen at configure time (cmake/Deployment.cmake). Nothing here can be
// changed at run time; the Client API bases have their own environment overrides.
namespace Deployment {
inline constexpr bool isLab = OVRA_LAB;
inline constexpr const char* cloudApiRoot = OVRA_CLOUD_API_ROOT;
inline constexpr const char* killSwitchRoot = OVRA_KILLSWITCH_ROOT;
inline constexpr const char* publicWebRoot = OVRA_PUBLIC_WEB_ROOT;
inline constexpr const char* providerDomain = OVRA_PROVIDER_DOMAIN;
inline constexpr const char* providerRegistrationDomain = OVRA_PROVIDER_REGISTRATION_DOMAIN;
inline constexpr const char* netInfoReferenceHost = OVRA_NETINFO_REFERENCE_HOST;
inline constexpr const char* organisationDomain = OVRA_ORGANISATION_DOMAIN;
inline constexpr int labHttpPort = OVRA_LAB_HTTP_PORT;
} // namespace Deployment
