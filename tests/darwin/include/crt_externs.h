// The start-up variables a library reaches through calls (Libc include/crt_externs.h).
#pragma once

extern "C" {
char*** _NSGetArgv(void);
int* _NSGetArgc(void);
char*** _NSGetEnviron(void);
char** _NSGetProgname(void);
}
