// vexmo-test-own-session: runs a command in a session, and so a process group, of its own, as
// setsid(1) would on Linux; macOS has no such command.
//
//   vexmo-test-own-session COMMAND [ARGUMENT...]

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vexmo-test-own-session COMMAND [ARGUMENT...]\n", stderr);
    return 2;
  }
  // A process group's leader cannot start a session; a child of it can.
  if (::setsid() < 0) {
    if (::fork() != 0) return 0;
    if (::setsid() < 0) return 127;
  }
  ::execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
