// Compiled first into every translation unit of the check: glibc, libc++ and the libraries'
// headers as they are here, adjusted by the headers in include/ to what Apple's differ in; then
// the view of a Mac: __APPLE__ and no __linux__, and Linux's own calls out of reach.
#pragma once

// glibc declares these and macOS does not: under another name here, so that the program's own
// use of them is an undeclared name, while a declaration of its own (extern char** environ;, as
// macOS wants) still compiles.
#define environ vexmo_glibc_environ
#define __environ vexmo_glibc___environ
#define accept4 vexmo_glibc_accept4
#define pipe2 vexmo_glibc_pipe2
#define dup3 vexmo_glibc_dup3
#define unshare vexmo_glibc_unshare
#define setns vexmo_glibc_setns
#define statx vexmo_glibc_statx
#define renameat2 vexmo_glibc_renameat2
#define copy_file_range vexmo_glibc_copy_file_range
#define memfd_create vexmo_glibc_memfd_create
#define close_range vexmo_glibc_close_range
#define closefrom vexmo_glibc_closefrom
#define get_current_dir_name vexmo_glibc_get_current_dir_name
#define program_invocation_name vexmo_glibc_program_invocation_name
#define program_invocation_short_name vexmo_glibc_program_invocation_short_name
#define secure_getenv vexmo_glibc_secure_getenv
#define execvpe vexmo_glibc_execvpe
#define ppoll vexmo_glibc_ppoll
#define posix_fallocate vexmo_glibc_posix_fallocate
#define fallocate vexmo_glibc_fallocate
#define sync_file_range vexmo_glibc_sync_file_range
#define syncfs vexmo_glibc_syncfs
#define sendfile vexmo_glibc_sendfile
#define getrandom vexmo_glibc_getrandom
#define sigtimedwait vexmo_glibc_sigtimedwait
#define sigwaitinfo vexmo_glibc_sigwaitinfo
#define sigqueue vexmo_glibc_sigqueue
#define clock_nanosleep vexmo_glibc_clock_nanosleep
#define timer_create vexmo_glibc_timer_create
#define timer_settime vexmo_glibc_timer_settime
#define timer_delete vexmo_glibc_timer_delete
#define pthread_timedjoin_np vexmo_glibc_pthread_timedjoin_np
#define strchrnul vexmo_glibc_strchrnul
#define mempcpy vexmo_glibc_mempcpy

// glibc's headers, with the widths and structures include/bits/ gives them.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// libc++ and the libraries, parsed before the view changes: they are theirs, not the program's.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <zip.h>

// From here on the program is compiled as on a Mac.
#undef __linux__
#undef __linux
#undef linux
#undef __gnu_linux__
#define __APPLE__ 1
#define __MACH__ 1
#define VEXMO_DARWIN_VIEW 1

#undef environ
#undef __environ
#undef accept4
#undef pipe2
#undef dup3
#undef unshare
#undef setns
#undef statx
#undef renameat2
#undef copy_file_range
#undef memfd_create
#undef close_range
#undef closefrom
#undef get_current_dir_name
#undef program_invocation_name
#undef program_invocation_short_name
#undef secure_getenv
#undef execvpe
#undef ppoll
#undef posix_fallocate
#undef fallocate
#undef sync_file_range
#undef syncfs
#undef sendfile
#undef getrandom
#undef sigtimedwait
#undef sigwaitinfo
#undef sigqueue
#undef clock_nanosleep
#undef timer_create
#undef timer_settime
#undef timer_delete
#undef pthread_timedjoin_np
#undef strchrnul
#undef mempcpy

// Linux's flags that macOS has no counterpart of.
#undef O_PATH
#undef O_TMPFILE
#undef O_DIRECT
#undef O_NOATIME
#undef O_LARGEFILE
#undef AT_EMPTY_PATH
#undef AT_NO_AUTOMOUNT
#undef RENAME_NOREPLACE
#undef RENAME_EXCHANGE
#undef RENAME_WHITEOUT
#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#undef F_ADD_SEALS
#undef F_GET_SEALS
#undef F_OFD_GETLK
#undef F_OFD_SETLK
#undef F_OFD_SETLKW
#undef MAP_POPULATE
#undef MAP_HUGETLB
#undef MAP_LOCKED
#undef CLONE_NEWNS
#undef CLONE_NEWUSER
#undef CLONE_NEWPID
#undef CLONE_NEWNET
#undef CLONE_NEWUTS
#undef CLONE_NEWIPC
#undef CLONE_VM
#undef CLONE_FS
#undef CLONE_FILES
