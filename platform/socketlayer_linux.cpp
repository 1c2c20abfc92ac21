#include "platform/socketlayer.h"

namespace SocketLayer {

bool start(int* errorCode)
{
    // BSD sockets need no start-up.
    if (errorCode)
        *errorCode = 0;
    return true;
}

} // namespace SocketLayer
