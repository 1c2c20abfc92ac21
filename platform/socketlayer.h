#pragma once

// Start-up of the system's socket layer, where the system needs one (version 2.2 of the
// Windows sockets; nothing elsewhere).
namespace SocketLayer {
// False when the layer cannot start; `errorCode` then holds the system's error code.
bool start(int* errorCode);
} // namespace SocketLayer
