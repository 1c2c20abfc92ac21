#pragma once

#include <QByteArray>
#include <QHostAddress>

// Link-layer addresses of on-link neighbours (the default gateway, typically).
namespace Neighbour {

// Finds the hardware address of an IPv4 neighbour, asking the network for it when the system's
// neighbour table does not hold it yet, and waiting at most waitMs for the answer.
// Returns 0 and the address bytes, or a non-zero system error code (no answer, not IPv4, ...).
long hardwareAddress(const QHostAddress& neighbour, QByteArray* address, int waitMs = 3000);

} // namespace Neighbour
