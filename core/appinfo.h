#pragma once

// Application identity: the settings store, results and the mapping all use these.
namespace AppInfo {
inline constexpr const char* organisationName = "CalvexInc";
inline constexpr const char* applicationName = "Ovra Network Test";
// Also the client_version of every result and of the system-code mapping, and the update check value.
inline constexpr const char* version = "2.7.3";
} // namespace AppInfo
