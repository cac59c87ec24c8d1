// Darwin's additions to <sys/socket.h> (xnu bsd/sys/socket.h). Its socket types carry no
// flags (see bits/socket_type.h), and accept4 does not exist.
#include_next <sys/socket.h>

#ifndef VEXMO_DARWIN_SYS_SOCKET_H
#define VEXMO_DARWIN_SYS_SOCKET_H
#define SO_NOSIGPIPE 0x1022
#endif
