// Darwin's socket types (xnu bsd/sys/socket.h): no SOCK_CLOEXEC or SOCK_NONBLOCK flags to or
// into the type; close-on-exec is set with fcntl.
enum __socket_type {
  SOCK_STREAM = 1,
#define SOCK_STREAM SOCK_STREAM
  SOCK_DGRAM = 2,
#define SOCK_DGRAM SOCK_DGRAM
  SOCK_RAW = 3,
#define SOCK_RAW SOCK_RAW
  SOCK_RDM = 4,
#define SOCK_RDM SOCK_RDM
  SOCK_SEQPACKET = 5,
#define SOCK_SEQPACKET SOCK_SEQPACKET
};
