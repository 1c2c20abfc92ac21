#pragma once

#include <QString>

// Command-line number checks shared by the reflector's services.
namespace ReflectorOptions {
// A whole number in [low, high]; false, leaving out alone, otherwise.
inline bool parseInt(const QString& text, int low, int high, int* out)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high)
        return false;
    *out = value;
    return true;
}
} // namespace ReflectorOptions
