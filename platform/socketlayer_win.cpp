/*
 * Starts Windows sockets version 2.2 through WSAStartup and passes its result code back.
 */
#include "platform/socketlayer.h"

#include <winsock2.h>

namespace SocketLayer {

bool start(int* errorCode)
{
    WSADATA data;
    const int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (errorCode)
        *errorCode = result;
    return result == 0;
}

} // namespace SocketLayer
